/*
 * Decides which request headers the page may set and which response headers are kept from it. A
 * request header passes through checks for a well-formed name, a well-formed value, forbidden
 * prefixes and forbidden names, and the first that objects gives the verdict.
 */
#include "framework/plugins/request_headers.hpp"

#include "framework/ascii.hpp"

#include <algorithm>
#include <array>

namespace framework::plugins {

namespace {

// Whole names only; the `proxy-` and `sec-` families are matched by prefix in
// `judge_request_header`.
constexpr std::array<std::string_view, 21> forbidden_names {
    "accept-charset", "accept-encoding", "access-control-request-headers", "access-control-request-method",
    "connection", "content-length", "cookie", "cookie2", "date", "dnt", "expect", "host", "keep-alive", "origin",
    "referer", "set-cookie", "te", "trailer", "transfer-encoding", "upgrade", "via",
};

// RFC 9110 tchar.
constexpr bool is_token_character(char c)
{
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && ascii::iequals(text.substr(0, prefix.size()), prefix);
}

} // namespace

HeaderVerdict judge_request_header(std::string_view name, std::string_view value)
{
    // `all_of` holds for an empty range, so the empty name needs its own test.
    if (name.empty() || !std::ranges::all_of(name, is_token_character))
        return HeaderVerdict::InvalidName;
    // A line break would let one header smuggle in others; NUL would cut the line short.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        return HeaderVerdict::InvalidValue;
    // Malformed input is reported first: `cookie` with a line break in its value is InvalidValue,
    // not Forbidden.
    if (starts_with_ignoring_case(name, "proxy-") || starts_with_ignoring_case(name, "sec-"))
        return HeaderVerdict::Forbidden;
    if (std::ranges::any_of(forbidden_names, [&](std::string_view f) { return ascii::iequals(name, f); }))
        return HeaderVerdict::Forbidden;
    return HeaderVerdict::Allowed;
}

bool is_forbidden_response_header(std::string_view name)
{
    return ascii::iequals(name, "set-cookie") || ascii::iequals(name, "set-cookie2");
}

} // namespace framework::plugins
