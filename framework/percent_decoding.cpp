/*
 * Decoding runs in two passes: escapes become raw bytes first, and only the finished byte string
 * is checked as UTF-8, because one character may span several escapes, as "%C3%A9" does for é.
 */
#include "framework/percent_decoding.hpp"

#include "codec/utf8.hpp"
#include "framework/ascii.hpp"

namespace framework {

namespace {

// Appends `bytes` as UTF-8, each maximal ill-formed subpart replaced by U+FFFD.
void append_lossy_utf8(std::string& out, std::string_view bytes)
{
    constexpr std::string_view replacement = "\xEF\xBF\xBD";
    for (std::size_t i = 0; i < bytes.size();) {
        auto const step = codec::decode_utf8_step(bytes.substr(i));
        if (step.well_formed)
            out.append(bytes.substr(i, step.length));
        else
            out += replacement;
        i += step.length;
    }
}

} // namespace

std::string percent_decode_lossy(std::string_view text)
{
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text: "%41" passes with 0 + 2 < 3 and becomes "A", while
        // "%4" fails with 2 < 2 and is copied as written.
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
