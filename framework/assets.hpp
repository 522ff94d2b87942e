#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace framework {

// One embedded file: its absolute path and its Brotli stream.
struct AssetEntry {
    std::string_view path;
    std::span<std::uint8_t const> brotli;
};

enum class CspHashKind : std::uint8_t { Script, Style };

// A content-security-policy hash source such as 'sha256-…'.
struct CspHash {
    CspHashKind kind;
    std::string_view source;
};

struct PageHashes {
    std::string_view page;
    std::span<CspHash const> hashes;
};

// The embedded front end, fixed at build time. Look-up is an exact byte match.
struct AssetTable {
    std::span<AssetEntry const> entries;
    std::span<CspHash const> script_hashes;
    std::span<PageHashes const> page_hashes;

    // The plain bytes of the file under `key`, or nothing when it is absent or its
    // stream does not decode.
    std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;
    // The script hash list followed by the page's own hash sources.
    std::vector<CspHash> csp_hashes(std::string_view page) const;
};

struct AssetResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers; // includes Content-Type
    std::vector<std::uint8_t> body;
};

// Answers one request of the web view to the app origin from the table.
// `request_url` is the full URL, `app_origin` the origin the table is served
// under (such as "quillarium://localhost"), `page_origin` the origin of the
// requesting window's page and `csp` the base policy of HTML pages.
AssetResponse serve_asset(AssetTable const& table, std::string_view request_url, std::string_view app_origin,
    std::string_view page_origin, std::string_view csp);

} // namespace framework
