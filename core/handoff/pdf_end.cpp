/*
 * Accepts bytes that open as a PDF and whose final 1024 bytes, once trailing blanks are trimmed,
 * close with the end marker.
 */
#include "core/handoff/pdf_end.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace core::handoff {

bool is_handoff_pdf(std::span<std::uint8_t const> bytes)
{
    constexpr std::string_view head = "%PDF-";
    constexpr std::string_view marker = "%%EOF";
    constexpr std::size_t window = 1024;
    if (bytes.size() < head.size() || std::memcmp(bytes.data(), head.data(), head.size()) != 0)
        return false;
    auto tail = bytes.last(std::min(bytes.size(), window));
    auto const is_trailing_space = [](std::uint8_t b) { return b == '\t' || b == '\n' || b == '\f' || b == '\r' || b == ' '; };
    // Trimming stays inside the window: 1019 spaces after the marker leave its 5 bytes, while 1020
    // leave only 4 and fail.
    while (!tail.empty() && is_trailing_space(tail.back()))
        tail = tail.first(tail.size() - 1);
    return tail.size() >= marker.size()
        && std::memcmp(tail.data() + tail.size() - marker.size(), marker.data(), marker.size()) == 0;
}

} // namespace core::handoff
