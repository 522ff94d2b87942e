/*
 * Checks whole buffers with simdjson, decodes single UTF-8 sequences and encodes code points. The
 * decoder takes length and first bits from the lead byte, then adds six bits for each continuation
 * byte.
 */
#include "codec/utf8.hpp"

#include <simdjson.h>

namespace codec {

bool is_valid_utf8(std::span<std::uint8_t const> bytes)
{
    return simdjson::validate_utf8(reinterpret_cast<char const*>(bytes.data()), bytes.size());
}

Utf8Step decode_utf8_step(std::string_view text)
{
    auto const lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80)
        return { lead, 1, true };
    std::size_t length = 0;
    char32_t value = 0;
    unsigned char low = 0x80, high = 0xBF; // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0; // no overlong forms
        else if (lead == 0xED)
            high = 0x9F; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        // From 0x90 the value starts at U+10000; anything lower would fit in three bytes.
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F; // nothing beyond U+10FFFF
    } else {
        // Covers stray continuation bytes, C0 and C1, which could only begin overlong forms, and
        // F5 upwards.
        return { 0, 1, false };
    }
    std::size_t valid = 1;
    while (valid < length && valid < text.size()) {
        auto const c = static_cast<unsigned char>(text[valid]);
        if (c < (valid == 1 ? low : 0x80) || c > (valid == 1 ? high : 0xBF))
            break;
        // For E2 82 AC the value goes from 0x2 to 0x82 to 0x20AC.
        value = value << 6 | (c & 0x3F);
        ++valid;
    }
    // The offending byte is not counted: E2 82 41 gives length 2, so the next step reads 41 by
    // itself.
    if (valid != length)
        return { 0, valid, false };
    return { value, length, true };
}

// The value is not checked, so the caller must pass a Unicode scalar value. As an example, U+00E9
// takes the two-byte branch and becomes C3 A9.
void append_utf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | c >> 6));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | c >> 12));
        out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | c >> 18));
        out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

} // namespace codec
