// libFuzzer target for the asset protocol: request URLs and stored streams are both
// taken from the input. Built only with Clang and -DQUILL_FUZZ=ON.

#include "framework/assets.hpp"

#include <brotli/encode.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr std::string_view k_origin = "quillarium://localhost";

std::vector<std::uint8_t> brotli(std::string_view plain)
{
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(plain.size()) + 64);
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
            reinterpret_cast<std::uint8_t const*>(plain.data()), &size, out.data()))
        std::abort();
    out.resize(size);
    return out;
}

void check(framework::AssetResponse const& response)
{
    if (response.status != 200 && response.status != 500)
        std::abort();
    bool has_origin = false;
    for (auto const& [name, value] : response.headers)
        has_origin = has_origin || (name == "Access-Control-Allow-Origin" && value == k_origin);
    if (!has_origin)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static auto const index = brotli("<!DOCTYPE html><html></html>");
    static auto const script = brotli("export {};");
    static framework::CspHash const hashes[] = { { framework::CspHashKind::Script, "'sha256-x'" } };
    static framework::PageHashes const pages[] = { { "/index.html", {} } };

    if (size == 0)
        return 0;
    std::string_view const rest(reinterpret_cast<char const*>(data) + 1, size - 1);
    std::vector<std::uint8_t> const stream(rest.begin(), rest.end());
    std::vector<framework::AssetEntry> entries;
    std::string url;
    if (data[0] & 1) {
        // The input is the request URL, served from a sound table.
        entries = { { "/index.html", index }, { "/a/b.js", script } };
        url = (data[0] & 2) ? std::string(k_origin) + std::string(rest) : std::string(rest);
    } else {
        // The input is the stored stream of the entry page (and of one more file).
        entries = { { "/x.svg", stream }, { "/index.html", stream } };
        url = (data[0] & 2) ? std::string(k_origin) + "/x.svg" : std::string(k_origin);
    }
    framework::AssetTable const table { entries, hashes, pages };
    check(framework::serve_asset(table, url, k_origin, k_origin, "script-src 'self'; style-src 'self'"));
    return 0;
}
