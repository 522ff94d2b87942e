#include "core/native_files/native_files_codec.hpp"

#include <cstring>
#include <string_view>

namespace core {

bool is_pdf_document(std::span<std::uint8_t const> bytes)
{
    constexpr std::string_view head = "%PDF-";
    constexpr std::string_view marker = "%%EOF";
    if (bytes.size() < head.size() || std::memcmp(bytes.data(), head.data(), head.size()) != 0)
        return false;
    // The windows that end at the end, one before it, ..., at most 2048 of them.
    for (std::size_t back = 0; back < 2048; ++back) {
        if (bytes.size() < marker.size() + back)
            break;
        std::size_t const end = bytes.size() - back;
        if (std::memcmp(bytes.data() + end - marker.size(), marker.data(), marker.size()) == 0)
            return true;
    }
    return false;
}

} // namespace core
