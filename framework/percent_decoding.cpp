#include "framework/percent_decoding.hpp"

#include "framework/ascii.hpp"

namespace framework {

namespace {

// Appends `bytes` as UTF-8, each maximal ill-formed subpart replaced by U+FFFD.
void append_lossy_utf8(std::string& out, std::string_view bytes)
{
    constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto const lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF; // range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF)
            length = 2;
        else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0;
            else if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            else if (lead == 0xF4)
                high = 0x8F;
        }
        if (length == 0) {
            out += replacement;
            ++i;
            continue;
        }
        std::size_t valid = 1;
        while (valid < length && i + valid < bytes.size()) {
            auto const c = static_cast<unsigned char>(bytes[i + valid]);
            unsigned char const lo = valid == 1 ? low : 0x80;
            unsigned char const hi = valid == 1 ? high : 0xBF;
            if (c < lo || c > hi)
                break;
            ++valid;
        }
        if (valid == length)
            out.append(bytes.substr(i, length));
        else
            out += replacement;
        i += valid;
    }
}

} // namespace

std::string percent_decode_lossy(std::string_view text)
{
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int const hi = ascii::hex_value(text[i + 1]);
            int const lo = ascii::hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                bytes += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        bytes += text[i];
    }
    std::string out;
    out.reserve(bytes.size());
    append_lossy_utf8(out, bytes);
    return out;
}

} // namespace framework
