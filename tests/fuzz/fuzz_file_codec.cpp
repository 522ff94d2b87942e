// Feeds the file broker's readers of page text: the strict Base64 decoder of a saved
// document and the check of the file name to save under. The first byte picks one.
// Checks that the decoder writes only inside the room it asks for, that whatever it
// accepts is the one encoding of its bytes, that bytes encode and decode back, and
// that an accepted name holds no forbidden character and ends in its kind.

#include "core/native_files/native_files.hpp"
#include "codec/base64.hpp"
#include "codec/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

namespace {

// Decodes into exactly the room the decoder asks for, so a write past it is reported.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text)
{
    std::vector<std::uint8_t> out(codec::base64_decode_capacity(text.size()));
    auto const size = codec::decode_base64_strict(text, out.data());
    if (!size)
        return std::nullopt;
    if (*size > text.size() / 4 * 3)
        std::abort();
    out.resize(*size);
    return out;
}

void check_text(std::string_view text)
{
    if (auto bytes = decode(text); bytes && codec::encode_base64(*bytes) != text)
        std::abort();
}

void check_bytes(std::span<std::uint8_t const> bytes)
{
    auto const text = codec::encode_base64(bytes);
    auto const back = decode(text);
    if (!back || !std::ranges::equal(*back, bytes))
        std::abort();
}

void check_name(std::string_view name, core::files::SaveKind kind)
{
    if (!core::files::validate_save_name(name, kind))
        return;
    if (!codec::is_valid_utf8(name) || name.size() > core::files::file_limits::save_name_bytes)
        std::abort();
    for (char const c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || std::string_view("/\\:<>\"|?*").find(c) != std::string_view::npos)
            std::abort();
    std::string_view const ending = kind == core::files::SaveKind::pdf ? ".pdf" : ".csv";
    if (name.size() <= ending.size() || name.front() == '.')
        std::abort();
    for (std::size_t i = 0; i < ending.size(); ++i)
        if ((name[name.size() - ending.size() + i] | 0x20) != ending[i])
            std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::span<std::uint8_t const> const rest(data + 1, size - 1);
    std::string_view const text(reinterpret_cast<char const*>(rest.data()), rest.size());
    switch (data[0] % 3) {
    case 0:
        check_text(text);
        break;
    case 1:
        check_bytes(rest);
        break;
    default:
        check_name(text, data[0] & 4 ? core::files::SaveKind::csv : core::files::SaveKind::pdf);
        break;
    }
    return 0;
}
