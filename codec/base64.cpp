/*
 * Decodes strict Base64 with the widest vector kernel the CPU supports and encodes bytes back to
 * padded text. Both public decoders look up a kernel in path_table and share decode_with, where
 * the kernel takes as many leading blocks as it can, scalar loops take the rest, and the last
 * block is handled apart because only it may hold padding. The CPU is examined once, and the
 * resulting list serves both the default choice and callers that pick a path by name.
 */
#include "codec/base64.hpp"

#include "codec/base64_paths.hpp"
#include "codec/base64_simd.hpp"

#include <array>
#include <cstring>
#include <vector>

namespace codec {

namespace {

// A valid block fills only the low 24 bits, so these top bits can mark an error without touching
// data.
constexpr std::uint32_t invalid_symbol = 0xFF00'0000;
constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// One table per position in a block, each value already shifted into place, so a
// block is four loads and three ORs; any invalid symbol sets the top byte.
struct DecodeTables {
    // For "QUFB" the values 16, 20, 5 and 1 are stored as 0x400000, 0x14000, 0x140 and 1, and
    // their OR is 0x414141, the three bytes of "AAA".
    std::array<std::array<std::uint32_t, 256>, 4> shifted {};

    constexpr DecodeTables()
    {
        // Everything starts out invalid, including "=", so padding anywhere but in the last block
        // is rejected by the same test as a foreign symbol.
        for (auto& table : shifted)
            table.fill(invalid_symbol);
        for (std::uint32_t value = 0; value < 64; ++value) {
            auto const symbol = static_cast<unsigned char>(alphabet[value]);
            shifted[0][symbol] = value << 18;
            shifted[1][symbol] = value << 12;
            shifted[2][symbol] = value << 6;
            shifted[3][symbol] = value;
        }
    }
};

constexpr DecodeTables tables;

// Does no check of its own: the caller must test the result against invalid_symbol.
inline std::uint32_t block_of(unsigned char const* in)
{
    return tables.shifted[0][in[0]] | tables.shifted[1][in[1]] | tables.shifted[2][in[2]] | tables.shifted[3][in[3]];
}

// `out` needs room for four bytes. That holds before the last block, which adds at least one byte
// of its own. The swap puts 0x414243 in memory as 41 42 43 00 on a little-endian CPU.
inline void store_three(std::uint8_t* out, std::uint32_t block)
{
    // Four bytes stored, three kept: the next block overwrites the fourth.
    std::uint32_t const big_endian = __builtin_bswap32(block << 8);
    std::memcpy(out, &big_endian, 4);
}

// Decodes `text` (whole blocks, at least one) with `kernel` for as much of the body as
// it takes, the scalar loop for the rest of the body, and the last block here.
std::optional<std::size_t> decode_with(simd::Kernel kernel, std::string_view text, std::uint8_t* out)
{
    if (text.empty())
        return 0;
    // Unpadded text is refused here, as is text with a stray line break that upsets the length.
    if (text.size() % 4 != 0)
        return std::nullopt;
    auto const* in = reinterpret_cast<unsigned char const*>(text.data());
    std::size_t const blocks = text.size() / 4;

    std::size_t block = 0;
    if (kernel) {
        bool invalid = false;
        // The kernel is offered all blocks but the last, which is none for a single block, and
        // returns how many it decoded. When it reports an invalid symbol, `out` may already hold
        // part of the result.
        block = kernel(in, blocks - 1, out, invalid);
        if (invalid)
            return std::nullopt;
    }
    std::uint8_t* write = out + block * 3;

    // All blocks but the last, four at a time with one check for the four.
    for (; block + 4 < blocks; block += 4) {
        std::uint32_t const a = block_of(in + block * 4);
        std::uint32_t const b = block_of(in + block * 4 + 4);
        std::uint32_t const c = block_of(in + block * 4 + 8);
        std::uint32_t const d = block_of(in + block * 4 + 12);
        // OR keeps the error bits of each block, so one test covers all four.
        if ((a | b | c | d) & invalid_symbol)
            return std::nullopt;
        store_three(write, a);
        store_three(write + 3, b);
        store_three(write + 6, c);
        store_three(write + 9, d);
        write += 12;
    }
    // With 6 blocks and no kernel, the loop above takes blocks 0 to 3, this one takes block 4, and
    // block 5 is left for the code below.
    for (; block + 1 < blocks; ++block) {
        std::uint32_t const a = block_of(in + block * 4);
        if (a & invalid_symbol)
            return std::nullopt;
        store_three(write, a);
        write += 3;
    }

    // The last block may end in "=" or "==", and then its unused bits must be zero.
    unsigned char const* last = in + (blocks - 1) * 4;
    if (last[3] != '=') {
        std::uint32_t const a = block_of(last);
        if (a & invalid_symbol)
            return std::nullopt;
        write[0] = static_cast<std::uint8_t>(a >> 16);
        write[1] = static_cast<std::uint8_t>(a >> 8);
        write[2] = static_cast<std::uint8_t>(a);
        write += 3;
    } else if (last[2] != '=') {
        // Three symbols carry 18 bits for two bytes, so the low two must be zero. "QUE=" gives
        // 0x414100 and passes; "QUF=" gives 0x414140 and is refused, so that two texts can't stand
        // for the same bytes.
        std::uint32_t const a = tables.shifted[0][last[0]] | tables.shifted[1][last[1]] | tables.shifted[2][last[2]];
        if ((a & invalid_symbol) || (a & 0xFF) != 0)
            return std::nullopt;
        write[0] = static_cast<std::uint8_t>(a >> 16);
        write[1] = static_cast<std::uint8_t>(a >> 8);
        write += 2;
    } else {
        // Two symbols carry 12 bits for one byte. "QQ==" gives 0x410000 and passes, while "QR=="
        // gives 0x411000 and fails.
        std::uint32_t const a = tables.shifted[0][last[0]] | tables.shifted[1][last[1]];
        if ((a & invalid_symbol) || (a & 0xFFFF) != 0)
            return std::nullopt;
        write[0] = static_cast<std::uint8_t>(a >> 16);
        write += 1;
    }
    return static_cast<std::size_t>(write - out);
}

struct PathEntry {
    Base64Path path;
    char const* name;
    simd::Kernel kernel;
};

// entry_of uses the enumerator's number as the index, so the rows must keep the order of
// Base64Path.
constexpr PathEntry path_table[] = {
    { Base64Path::scalar, "scalar", nullptr },
    { Base64Path::ssse3, "ssse3", simd::decode_ssse3 },
    { Base64Path::avx2, "avx2", simd::decode_avx2 },
    { Base64Path::avx512vbmi, "avx512vbmi", simd::decode_avx512vbmi },
};

PathEntry const& entry_of(Base64Path path) { return path_table[static_cast<std::size_t>(path)]; }

// The order matters: decode_base64_strict takes the last entry as the fastest. Scalar is always
// present, so the list is never empty.
std::vector<Base64Path> paths_of_this_cpu()
{
    std::vector<Base64Path> paths { Base64Path::scalar };
    __builtin_cpu_init();
    if (__builtin_cpu_supports("ssse3"))
        paths.push_back(Base64Path::ssse3);
    if (__builtin_cpu_supports("avx2"))
        paths.push_back(Base64Path::avx2);
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi"))
        paths.push_back(Base64Path::avx512vbmi);
    return paths;
}

// Read once, on first use, so that no static initialiser depends on another's order.
std::vector<Base64Path> const& available_paths()
{
    static std::vector<Base64Path> const paths = paths_of_this_cpu();
    return paths;
}

} // namespace

std::span<Base64Path const> base64_paths_available() { return available_paths(); }

char const* base64_path_name(Base64Path path) { return entry_of(path).name; }

// `path` must be one that base64_paths_available lists, since a kernel the CPU lacks would stop on
// an illegal instruction.
std::optional<std::size_t> decode_base64_strict_on(Base64Path path, std::string_view text, std::uint8_t* out)
{
    return decode_with(entry_of(path).kernel, text, out);
}

// The kernel is chosen on the first call and kept for later ones.
std::optional<std::size_t> decode_base64_strict(std::string_view text, std::uint8_t* out)
{
    static simd::Kernel const fastest = entry_of(available_paths().back()).kernel;
    return decode_with(fastest, text, out);
}

std::string encode_base64(std::span<std::uint8_t const> bytes)
{
    std::string out;
    // Rounds up to whole blocks: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, so the string never
    // grows while it is filled.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t const v = std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        out.push_back(alphabet[v >> 18 & 63]);
        out.push_back(alphabet[v >> 12 & 63]);
        out.push_back(alphabet[v >> 6 & 63]);
        out.push_back(alphabet[v & 63]);
    }
    // The missing bytes count as zero, which leaves the unused bits zero as the strict decoder
    // demands: the single byte 0x41 becomes "QQ==", and two of them become "QUE=".
    if (bytes.size() - i == 1) {
        std::uint32_t const v = std::uint32_t(bytes[i]) << 16;
        out.push_back(alphabet[v >> 18 & 63]);
        out.push_back(alphabet[v >> 12 & 63]);
        out += "==";
    } else if (bytes.size() - i == 2) {
        std::uint32_t const v = std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8;
        out.push_back(alphabet[v >> 18 & 63]);
        out.push_back(alphabet[v >> 12 & 63]);
        out.push_back(alphabet[v >> 6 & 63]);
        out.push_back('=');
    }
    return out;
}

} // namespace codec
