/*
 * Converts UUIDs between text and 16 bytes and draws random ones. The length of a text picks its
 * form; any wrapper is stripped and one digit reader does the rest, giving no value at the first
 * mismatch. Writing has a single form, which random ids drawn as text also use.
 */
#include "core/native_mobile_wait/uuid.hpp"

#include "framework/ascii.hpp"

#include <algorithm>
#include <cstdint>

namespace core::mobile_wait {

namespace {

enum class DigitLayout : std::uint8_t { plain, hyphenated };

// 32 hex digits, with hyphens at the canonical places when Hyphenated.
std::optional<Uuid> read_digits(std::string_view text, DigitLayout layout)
{
    Uuid uuid;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < text.size();) {
        // Positions count the hyphens too, and each digit run between them is even, so a pair
        // never straddles a hyphen.
        if (layout == DigitLayout::hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (text[i] != '-')
                return std::nullopt;
            ++i;
            continue;
        }
        auto const high = framework::ascii::hex_value(text[i]);
        // A missing low digit counts as invalid, so the text is not read past its end.
        auto const low = i + 1 < text.size() ? framework::ascii::hex_value(text[i + 1]) : -1;
        if (high < 0 || low < 0 || byte >= uuid.bytes.size())
            return std::nullopt;
        // For example, 'a' then '7' gives 10 << 4 | 7 = 0xA7.
        uuid.bytes[byte++] = static_cast<std::uint8_t>(high << 4 | low);
        i += 2;
    }
    if (byte != uuid.bytes.size())
        return std::nullopt;
    return uuid;
}

} // namespace

bool Uuid::is_nil() const
{
    return std::ranges::all_of(bytes, [](std::uint8_t b) { return b == 0; });
}

std::optional<Uuid> read_uuid(std::string_view text)
{
    switch (text.size()) {
    case 32:
        return read_digits(text, DigitLayout::plain);
    case 36:
        return read_digits(text, DigitLayout::hyphenated);
    case 38:
        if (text.front() != '{' || text.back() != '}')
            return std::nullopt;
        return read_digits(text.substr(1, 36), DigitLayout::hyphenated);
    case 45:
        if (!framework::ascii::iequals(text.substr(0, 9), "urn:uuid:"))
            return std::nullopt;
        return read_digits(text.substr(9), DigitLayout::hyphenated);
    default:
        return std::nullopt;
    }
}

std::string canonical_text(Uuid const& uuid)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < uuid.bytes.size(); ++i) {
        // Two digits per byte put these hyphens after 8, 12, 16 and 20 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out.push_back('-');
        out.push_back(digits[uuid.bytes[i] >> 4]);
        out.push_back(digits[uuid.bytes[i] & 0x0F]);
    }
    return out;
}

Uuid draw_v4_uuid(platform::RandomSource& source)
{
    Uuid uuid;
    source.fill(uuid.bytes);
    // Keeps the low four bits under the version: 0xAB becomes 0x4B.
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);
    // Keeps the low six bits and sets the top two to binary 10: 0xFF becomes 0xBF.
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);
    return uuid;
}

std::string draw_v4_uuid_text(platform::RandomSource& source) { return canonical_text(draw_v4_uuid(source)); }

} // namespace core::mobile_wait
