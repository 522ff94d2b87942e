#pragma once

// Which headers the page may set, and which it may see, by the rules of the fetch
// standard.

#include <cstdint>
#include <string_view>

namespace framework::plugins {

enum class HeaderVerdict : std::uint8_t {
    Allowed,
    Forbidden,      // the facility writes it itself, or it would speak for the user or the connection
    InvalidName,    // not an HTTP token
    InvalidValue,   // holds CR, LF or NUL
};

// Names compare without regard to ASCII case.
HeaderVerdict judge_request_header(std::string_view name, std::string_view value);

// Set-Cookie and Set-Cookie2: a response header the page is never shown.
bool is_forbidden_response_header(std::string_view name);

} // namespace framework::plugins
