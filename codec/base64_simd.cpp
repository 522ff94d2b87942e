#include "codec/base64_simd.hpp"

#include <immintrin.h>

// Symbols are classed by their high and low nibble: each high nibble has one bit, and
// the low-nibble table holds the bits of the high nibbles under which that low nibble
// is not a symbol, so a byte is invalid when the two lookups share a bit. The value of
// a symbol is the byte plus a shift chosen by its high nibble, '/' moved to a slot of
// its own. Four 6-bit values are then packed into three bytes by two multiply-adds
// and a shuffle.

namespace codec::simd {

namespace {

// Bit per high nibble: 2 -> 0x01, 3 -> 0x02, 4 and 6 -> 0x04, 5 and 7 -> 0x08, any other -> 0x10.
alignas(16) constexpr signed char lut_hi[16] = { 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
    0x10, 0x10, 0x10, 0x10 };
// For each low nibble, the high nibbles' bits under which it is no symbol.
alignas(16) constexpr signed char lut_lo[16] = { 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
    0x1B, 0x1B, 0x1B, 0x1A };
// Shift by high nibble; slot 1 is '/' (high nibble 2 less one).
alignas(16) constexpr signed char lut_roll[16] = { 0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0 };
// Byte order of the three bytes held in each 32-bit lane after packing.
alignas(16) constexpr signed char lut_pack[16] = { 2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1 };

__attribute__((target("ssse3"))) inline __m128i load16(signed char const* table)
{
    return _mm_load_si128(reinterpret_cast<__m128i const*>(table));
}

__attribute__((target("avx2"))) inline __m256i load16_twice(signed char const* table)
{
    return _mm256_broadcastsi128_si256(load16(table));
}

} // namespace

__attribute__((target("ssse3"))) std::size_t decode_ssse3(
    unsigned char const* in, std::size_t blocks, std::uint8_t* out, bool& invalid)
{
    __m128i const lo_table = load16(lut_lo);
    __m128i const hi_table = load16(lut_hi);
    __m128i const roll_table = load16(lut_roll);
    __m128i const pack = load16(lut_pack);
    __m128i const nibble = _mm_set1_epi8(0x0F);
    __m128i const slash = _mm_set1_epi8(0x2F);
    __m128i const zero = _mm_setzero_si128();
    std::size_t done = 0;
    for (; done + 4 <= blocks; done += 4) {
        __m128i const text = _mm_loadu_si128(reinterpret_cast<__m128i const*>(in + done * 4));
        __m128i const hi = _mm_and_si128(_mm_srli_epi32(text, 4), nibble);
        __m128i const bad = _mm_and_si128(_mm_shuffle_epi8(lo_table, _mm_and_si128(text, nibble)), _mm_shuffle_epi8(hi_table, hi));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(bad, zero)) != 0xFFFF) {
            invalid = true;
            return done;
        }
        __m128i const roll = _mm_shuffle_epi8(roll_table, _mm_add_epi8(_mm_cmpeq_epi8(text, slash), hi));
        __m128i const values = _mm_add_epi8(text, roll);
        __m128i const pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
        __m128i const triples = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + done * 3), _mm_shuffle_epi8(triples, pack));
    }
    return done;
}

__attribute__((target("avx2"))) std::size_t decode_avx2(
    unsigned char const* in, std::size_t blocks, std::uint8_t* out, bool& invalid)
{
    __m256i const lo_table = load16_twice(lut_lo);
    __m256i const hi_table = load16_twice(lut_hi);
    __m256i const roll_table = load16_twice(lut_roll);
    __m256i const pack = load16_twice(lut_pack);
    // The two lanes' twelve bytes each, side by side.
    __m256i const join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
    __m256i const nibble = _mm256_set1_epi8(0x0F);
    __m256i const slash = _mm256_set1_epi8(0x2F);
    std::size_t done = 0;
    for (; done + 8 <= blocks; done += 8) {
        __m256i const text = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(in + done * 4));
        __m256i const hi = _mm256_and_si256(_mm256_srli_epi32(text, 4), nibble);
        __m256i const lo_bits = _mm256_shuffle_epi8(lo_table, _mm256_and_si256(text, nibble));
        if (!_mm256_testz_si256(lo_bits, _mm256_shuffle_epi8(hi_table, hi))) {
            invalid = true;
            return done;
        }
        __m256i const roll = _mm256_shuffle_epi8(roll_table, _mm256_add_epi8(_mm256_cmpeq_epi8(text, slash), hi));
        __m256i const values = _mm256_add_epi8(text, roll);
        __m256i const pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
        __m256i const triples = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
        __m256i const packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(triples, pack), join);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + done * 3), packed);
    }
    return done;
}

namespace {

// Value of every 7-bit byte for the 128-entry byte permute: 0..63 for a symbol, 0x80
// for anything else; bytes from 0x80 up are caught by their own top bit.
struct VbmiTable {
    alignas(64) signed char value[128];

    constexpr VbmiTable()
        : value {}
    {
        constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (auto& v : value)
            v = static_cast<signed char>(0x80);
        for (int i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    }
};

constexpr VbmiTable vbmi_table;

// Where each of the 48 output bytes sits among the packed 32-bit lanes.
struct VbmiGather {
    alignas(64) signed char index[64];

    constexpr VbmiGather()
        : index {}
    {
        for (int i = 0; i < 48; ++i)
            index[i] = static_cast<signed char>(i / 3 * 4 + (2 - i % 3));
    }
};

constexpr VbmiGather vbmi_gather;

} // namespace

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) std::size_t decode_avx512vbmi(
    unsigned char const* in, std::size_t blocks, std::uint8_t* out, bool& invalid)
{
    __m512i const low_table = _mm512_load_si512(vbmi_table.value);
    __m512i const high_table = _mm512_load_si512(vbmi_table.value + 64);
    __m512i const gather = _mm512_load_si512(vbmi_gather.index);
    constexpr __mmask64 output_bytes = (__mmask64 { 1 } << 48) - 1;
    std::size_t done = 0;
    for (; done + 16 <= blocks; done += 16) {
        __m512i const text = _mm512_loadu_si512(in + done * 4);
        __m512i const values = _mm512_permutex2var_epi8(low_table, text, high_table);
        if (_mm512_movepi8_mask(_mm512_or_si512(values, text)) != 0) {
            invalid = true;
            return done;
        }
        __m512i const pairs = _mm512_maddubs_epi16(values, _mm512_set1_epi32(0x01400140));
        __m512i const triples = _mm512_madd_epi16(pairs, _mm512_set1_epi32(0x00011000));
        _mm512_mask_storeu_epi8(out + done * 3, output_bytes, _mm512_maskz_permutexvar_epi8(output_bytes, gather, triples));
    }
    return done;
}

} // namespace codec::simd
