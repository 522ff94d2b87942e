#pragma once

// The fetch command's arguments, read and checked: the request a transfer starts
// from, already inside the scope the call was granted.

#include "framework/acl.hpp"
#include "framework/invoke.hpp"
#include "framework/plugins/url_pattern.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace framework::plugins::http {

// The fetch standard's own bound, whatever the page asks for.
inline constexpr std::uint64_t max_redirections = 20;

struct Request {
    std::string method = "GET";
    std::string url; // normalized, already inside the scope
    std::string origin; // scheme://host:port of `url`, what the connection bounds count by
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    std::uint64_t max_redirections = http::max_redirections;
    // Copies, so that redirects are judged by the scope the call was granted.
    std::optional<CommandScope> scope;
    std::optional<CommandScope> global_scope;
};

std::string origin_of(ParsedUrl const& url);
// The refusal of a URL outside the scope, the page's or a redirect's.
std::string not_allowed(std::string_view url);

// The request a fetch call names, or the text its call fails with.
std::expected<Request, std::string> read_request(Invoke const& call);

} // namespace framework::plugins::http
