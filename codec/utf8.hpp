#pragma once

// The one UTF-8 decoder and the one control-character rule of the program.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace codec {

bool is_valid_utf8(std::span<std::uint8_t const> bytes);
inline bool is_valid_utf8(std::string_view text)
{
    return is_valid_utf8(std::span(reinterpret_cast<std::uint8_t const*>(text.data()), text.size()));
}

// One step of decoding: a well-formed sequence gives its scalar value and length;
// an ill-formed one gives the length of its maximal ill-formed subpart (at least 1),
// which is what a reader that replaces bad input with U+FFFD skips.
struct Utf8Step {
    char32_t code_point = 0;
    std::size_t length = 1;
    bool well_formed = false;
};

// `text` must not be empty.
Utf8Step decode_utf8_step(std::string_view text);

// Calls `visit(code_point)` for each scalar value of `text` until it answers false.
// Stops at the first ill-formed sequence and answers whether the whole text was
// visited well formed.
template <class Visit>
bool for_each_code_point(std::string_view text, Visit&& visit)
{
    for (std::size_t i = 0; i < text.size();) {
        auto const step = decode_utf8_step(text.substr(i));
        if (!step.well_formed)
            return false;
        if (!visit(step.code_point))
            return true;
        i += step.length;
    }
    return true;
}

void append_utf8(std::string& out, char32_t code_point);

// U+0000–U+001F and U+007F–U+009F: the C0 and C1 controls and DELETE.
constexpr bool is_control_character(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

} // namespace codec
