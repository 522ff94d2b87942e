#include "framework/json_plain_run.hpp"

#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace framework {

namespace {

constexpr bool is_plain(unsigned char byte) { return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\'; }

std::size_t plain_run_here(std::string_view text)
{
    auto const* bytes = reinterpret_cast<unsigned char const*>(text.data());
    std::size_t const size = text.size();
    std::size_t at = 0;
#if defined(__SSE2__)
    // 64 bytes a step: a signed compare below 0x20 also catches every byte of 0x80
    // and above, so three compares flag every byte that is not plain.
    auto const space = _mm_set1_epi8(0x20);
    auto const quote = _mm_set1_epi8('"');
    auto const backslash = _mm_set1_epi8('\\');
    auto const flagged = [&](__m128i v) {
        return _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    };
    for (; at + 64 <= size; at += 64) {
        auto const* block = reinterpret_cast<__m128i const*>(bytes + at);
        auto const a = flagged(_mm_loadu_si128(block));
        auto const b = flagged(_mm_loadu_si128(block + 1));
        auto const c = flagged(_mm_loadu_si128(block + 2));
        auto const d = flagged(_mm_loadu_si128(block + 3));
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0)
            break; // the first flagged byte is found below
    }
#endif
    while (at < size && is_plain(bytes[at]))
        ++at;
    return at;
}

} // namespace

std::size_t plain_json_run(std::string_view text)
{
    // One core does not draw the memory's whole speed: a long text is read in two
    // halves at once, the second on a thread of its own.
    constexpr std::size_t split_from = std::size_t { 8 } << 20;
    if (text.size() < split_from)
        return plain_run_here(text);
    auto const half = text.size() / 2;
    std::size_t second = 0;
    std::thread reading([&] { second = plain_run_here(text.substr(half)); });
    auto const first = plain_run_here(text.substr(0, half));
    reading.join();
    return first < half ? first : half + second;
}

} // namespace framework
