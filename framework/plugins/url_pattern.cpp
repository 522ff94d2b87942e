/*
 * Parses URLs and scope patterns into the same parts and compares them part by part. URLs go
 * through libcurl's parser, patterns through a small parser of their own, since they may hold
 * wildcards. Both sides end up with a lower-case scheme and host and with default ports filled in
 * for http and https, so the comparison itself can be exact about case. For a scope check, each
 * entry examined is parsed from its JSON text again; nothing is cached.
 */
#include "framework/plugins/url_pattern.hpp"

#include "framework/ascii.hpp"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <vector>

namespace framework::plugins {

namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Copies the text and frees libcurl's allocation. An absent part and a failed read both give
// nullopt.
std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0)
{
    char* text = nullptr;
    if (curl_url_get(url, which, &text, flags) != CURLUE_OK || !text)
        return std::nullopt;
    std::string result(text);
    curl_free(text);
    return result;
}

// The server decodes the path before it routes it, so an escaped '/', '\' or NUL,
// or a segment that decodes to "." or "..", could step out of the allowed folder
// after the pattern has matched the raw text.
bool encoded_path_tricks(std::string_view path)
{
    std::string segment;
    bool segment_had_escape = false;
    // Only segments that held an escape count, because libcurl has already resolved the plain dot
    // segments. In `/a/%2e%2E/b` the third segment decodes to `..` and is caught at the slash
    // after it.
    auto dot_segment = [&] { return segment_had_escape && (segment == "." || segment == ".."); };
    for (std::size_t i = 0; i < path.size(); ++i) {
        char c = path[i];
        if (c == '\\')
            return true;
        if (c == '/') {
            if (dot_segment())
                return true;
            segment.clear();
            segment_had_escape = false;
            continue;
        }
        // Both digits must lie within the path; a cut-off or non-hex escape is kept as literal
        // text.
        if (c == '%' && i + 2 < path.size()) {
            int const hi = ascii::hex_value(path[i + 1]);
            int const lo = ascii::hex_value(path[i + 2]);
            if (hi >= 0 && lo >= 0) {
                char decoded = static_cast<char>(hi * 16 + lo);
                if (decoded == '/' || decoded == '\\' || decoded == '\0')
                    return true;
                segment += decoded;
                segment_had_escape = true;
                i += 2;
                continue;
            }
        }
        segment += c;
    }
    // The last segment has no slash after it, so it is tested here.
    return dot_segment();
}

std::string default_port(std::string_view scheme)
{
    if (scheme == "http")
        return "80";
    if (scheme == "https")
        return "443";
    return {};
}

// An entry that is not a JSON object with a string `url` gives nullopt and so matches nothing.
std::optional<UrlPattern> pattern_of_entry(std::string const& entry)
{
    auto parsed = nlohmann::json::parse(entry, nullptr, false);
    if (!parsed.is_object())
        return std::nullopt;
    auto url = parsed.find("url");
    if (url == parsed.end() || !url->is_string())
        return std::nullopt;
    return parse_url_pattern(url->get<std::string>());
}

bool matches_any(std::vector<std::string> const& entries, ParsedUrl const& url)
{
    return std::ranges::any_of(entries, [&](std::string const& entry) {
        auto pattern = pattern_of_entry(entry);
        return pattern && url_pattern_matches(*pattern, url);
    });
}

} // namespace

bool wildcard_match(std::string_view pattern, std::string_view text)
{
    // Iterative match with one backtrack point: linear enough for URL lengths.
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            // Remembers the star and where its run ends, at first empty. Each later mismatch
            // lengthens the run by one character and retries from just after the star. With
            // `*.a.com` on `x.a.b.a.com`, the try at index 1 fails on `b`, and the one at index 5
            // reaches the end.
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // Going back to the latest star is enough: a longer run for an earlier one would only
            // leave less text for the rest.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    // Stars left over match the empty run, so `/a*` matches `/a`.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

std::expected<ParsedUrl, std::string> parse_url(std::string_view text)
{
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url)
        return std::unexpected("out of memory");
    // libcurl wants a NUL-terminated string, which a view does not promise.
    std::string const owned(text);
    if (auto code = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0); code != CURLUE_OK)
        return std::unexpected(std::string(curl_url_strerror(code)));
    // The fragment never reaches the server; leave it out of what is sent.
    curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);

    ParsedUrl result;
    result.scheme = ascii::lowered(part(url.get(), CURLUPART_SCHEME).value_or(""));
    result.host = ascii::lowered(part(url.get(), CURLUPART_HOST).value_or(""));
    result.port = part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
    result.path = part(url.get(), CURLUPART_PATH).value_or("/");
    result.has_user_info = part(url.get(), CURLUPART_USER).has_value() || part(url.get(), CURLUPART_PASSWORD).has_value()
        || part(url.get(), CURLUPART_OPTIONS).has_value();
    result.has_encoded_path_tricks = encoded_path_tricks(result.path);
    // Written back from the parsed handle, so the text that is requested comes from the same parse
    // as the parts that are checked.
    auto normalized = part(url.get(), CURLUPART_URL);
    if (!normalized)
        return std::unexpected("the URL cannot be written back");
    result.normalized = std::move(*normalized);
    return result;
}

std::optional<UrlPattern> parse_url_pattern(std::string_view text)
{
    auto const separator = text.find("://");
    if (separator == std::string_view::npos || separator == 0)
        return std::nullopt;
    UrlPattern pattern;
    pattern.scheme = ascii::lowered(text.substr(0, separator));
    auto rest = text.substr(separator + 3);
    auto const slash = rest.find('/');
    auto authority = rest.substr(0, slash);
    pattern.path = slash == std::string_view::npos ? "*" : std::string(rest.substr(slash));

    // The colons inside a bracketed IPv6 host are not port separators, so the port is looked for
    // after the bracket: `[::1]:8080` gives host `[::1]` and port 8080. Without brackets the first
    // colon ends the host, and without a colon the whole authority is the host.
    auto const host_end = authority.starts_with('[') ? authority.find(']') : authority.find(':');
    if (authority.starts_with('[') && host_end == std::string_view::npos)
        return std::nullopt;
    auto const port_colon = authority.starts_with('[') ? authority.find(':', host_end) : host_end;
    pattern.host = ascii::lowered(authority.substr(0, authority.starts_with('[') ? host_end + 1 : host_end));
    if (port_colon != std::string_view::npos)
        pattern.port = std::string(authority.substr(port_colon + 1));
    if (pattern.port.empty())
        pattern.port = default_port(pattern.scheme);
    if (pattern.host.empty())
        return std::nullopt;
    return pattern;
}

bool url_pattern_matches(UrlPattern const& pattern, ParsedUrl const& url)
{
    if (url.has_user_info || url.has_encoded_path_tricks)
        return false;
    return url.scheme == pattern.scheme && wildcard_match(pattern.host, url.host)
        && wildcard_match(pattern.port, url.port) && wildcard_match(pattern.path, url.path);
}

bool url_in_scope(AccessGrant const& access, ParsedUrl const& url)
{
    return scope_admits(access, [&](std::vector<std::string> const& entries) { return matches_any(entries, url); });
}

} // namespace framework::plugins
