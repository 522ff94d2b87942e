/*
 * Checks a document's bytes for a PDF's opening and end marker, under two rules for where the
 * marker may lie. A NUL byte after the last marker fails the first check and passes the second.
 */
#include "core/broker_kit/pdf_end.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace core::broker_kit {

namespace {

constexpr std::string_view head = "%PDF-";
constexpr std::string_view marker = "%%EOF";

bool has_head(std::span<std::uint8_t const> bytes)
{
    // The size test comes first, so memcmp does not read past a shorter input.
    return bytes.size() >= head.size() && std::memcmp(bytes.data(), head.data(), head.size()) == 0;
}

} // namespace

bool is_handoff_pdf(std::span<std::uint8_t const> bytes)
{
    if (!has_head(bytes))
        return false;
    auto tail = bytes.last(std::min(bytes.size(), handoff_pdf_tail_bytes));
    auto const is_trailing_space = [](std::uint8_t b) { return b == '\t' || b == '\n' || b == '\f' || b == '\r' || b == ' '; };
    while (!tail.empty() && is_trailing_space(tail.back()))
        tail = tail.first(tail.size() - 1);
    return tail.size() >= marker.size()
        && std::memcmp(tail.data() + tail.size() - marker.size(), marker.data(), marker.size()) == 0;
}

bool is_saved_pdf(std::span<std::uint8_t const> bytes)
{
    if (!has_head(bytes))
        return false;
    // The size bound keeps the compared range inside the bytes: with 100 bytes and back 10, bytes
    // 85 to 89 are compared.
    for (std::size_t back = 0; back < saved_pdf_tail_bytes && bytes.size() >= marker.size() + back; ++back) {
        std::size_t const end = bytes.size() - back;
        if (std::memcmp(bytes.data() + end - marker.size(), marker.data(), marker.size()) == 0)
            return true;
    }
    return false;
}

} // namespace core::broker_kit
