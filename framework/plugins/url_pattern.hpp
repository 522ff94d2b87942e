#pragma once

#include "framework/acl.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace framework::plugins {

// A URL as libcurl's URL parser reads it, with what the scope checks look at.
struct ParsedUrl {
    std::string scheme;     // lower case
    std::string host;       // lower case
    std::string port;       // explicit or the scheme's default
    std::string path;       // as sent, dot segments already removed
    bool has_user_info = false;
    bool has_encoded_path_tricks = false; // an escape that decodes to a separator or a dot segment
    std::string normalized; // the URL text the request is made with
};

// Answers the parser's message when the text is no URL libcurl would fetch.
std::expected<ParsedUrl, std::string> parse_url(std::string_view text);

// A scope entry's URL pattern: "scheme://host[:port]/path", where '*' in the host
// or path stands for any run of characters ('/' included). Query and fragment are
// not constrained. An absent port means the scheme's default one.
struct UrlPattern {
    std::string scheme;
    std::string host;
    std::string port;
    std::string path;
};

std::optional<UrlPattern> parse_url_pattern(std::string_view text);

// User info or encoded path tricks never match, whatever the pattern says.
bool url_pattern_matches(UrlPattern const& pattern, ParsedUrl const& url);

// True when the URL matches an allow entry and no deny entry of the command's scope
// or its plugin's global scope. Entries are JSON objects with a "url" pattern.
bool url_in_scope(AccessGrant const& access, ParsedUrl const& url);

// Wildcard match where '*' is any run of characters.
bool wildcard_match(std::string_view pattern, std::string_view text);

} // namespace framework::plugins
