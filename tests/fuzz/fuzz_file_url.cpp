// Feeds a URL as a file window reports it to file_url_to_path. Checks that a path is
// answered only for a "file:" URL, that it is absolute and names no NUL, and that the
// path written back as a URL reads as the same path.

#include "framework/dialog.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::string file_url_of(std::string const& path)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string url = "file://";
    for (char const c : path) {
        auto const byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9')
            || std::string_view("/-._~").find(c) != std::string_view::npos) {
            url.push_back(c);
        } else {
            url.push_back('%');
            url.push_back(digits[byte >> 4]);
            url.push_back(digits[byte & 0xF]);
        }
    }
    return url;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const url(reinterpret_cast<char const*>(data), size);
    auto const path = framework::file_url_to_path(url);
    if (!path)
        return 0;
    std::string const text = path->native();
    if (url.size() < 5 || (url[0] | 0x20) != 'f' || (url[1] | 0x20) != 'i' || (url[2] | 0x20) != 'l'
        || (url[3] | 0x20) != 'e' || url[4] != ':')
        std::abort();
    if (!path->is_absolute() || text.find('\0') != std::string::npos)
        std::abort();
    auto const back = framework::file_url_to_path(file_url_of(text));
    if (!back || back->native() != text)
        std::abort();
    return 0;
}
