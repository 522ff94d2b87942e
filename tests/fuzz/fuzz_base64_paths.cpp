// Feeds one text to every path of the strict Base64 decoder this CPU runs and
// checks that each answers as the scalar path does: the same size and bytes, or a
// refusal, written only inside the room the decoder asks for.

#include "codec/base64.hpp"
#include "codec/base64_paths.hpp"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

namespace {

std::optional<std::vector<std::uint8_t>> decode_on(codec::Base64Path path, std::string_view text)
{
    std::vector<std::uint8_t> out(codec::base64_decode_capacity(text.size()));
    auto const size = codec::decode_base64_strict_on(path, text, out.data());
    if (!size)
        return std::nullopt;
    out.resize(*size);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto const scalar = decode_on(codec::Base64Path::scalar, text);
    for (codec::Base64Path path : codec::base64_paths_available())
        if (decode_on(path, text) != scalar)
            std::abort();
    return 0;
}
