#pragma once

#include "framework/command.hpp"

#include <asio/awaitable.hpp>

#include <array>
#include <expected>
#include <string>
#include <string_view>

namespace sign_in {

inline constexpr std::array<std::string_view, 2> allowed_identifiers {
    "com.murvo.quillarium.teacher",
    "com.murvo.quillarium.student",
};

// The host name under which the framework serves its own pages over http or https:
// the app scheme's name under ".localhost".
inline constexpr std::string_view local_app_host = "quillarium.localhost";

inline constexpr std::string_view invalid_window = "APPLE_SIGN_IN_INVALID_WINDOW";
inline constexpr std::string_view invalid_request = "APPLE_SIGN_IN_INVALID_REQUEST";
inline constexpr std::string_view unsupported = "APPLE_SIGN_IN_UNSUPPORTED";

// The sign-in capabilities, keys in this order.
struct Capabilities {
    bool supported = false;
    bool available = false;
    std::string reason = "unsupported";
    std::string bundleId;
};

std::string to_json(Capabilities const& capabilities);

// The value of the argument "request": exactly the keys "nonce" and "state".
struct AuthorizeRequest {
    std::string nonce;
    std::string state;
};

// True when the page URL is the app's own content: the app origin's scheme and
// loopback host, or http/https with the local app host; no port, no user info.
bool is_app_page(std::string_view url);

// Answers the application identifier, or the code text of a refused caller.
std::expected<std::string, std::string_view> check_sign_in_window(framework::Invoke const& call);

// 64 lower-case hex digits; 32 to 128 ASCII letters, digits, "-" or "_".
bool is_valid_nonce(std::string_view nonce);
bool is_valid_state(std::string_view state);

// Task commands: each takes the whole call; a refused caller's answer is its code text.
asio::awaitable<framework::Answer> native_apple_sign_in_capabilities(framework::Invoke& call);
asio::awaitable<framework::Answer> native_apple_sign_in_authorize(framework::Invoke& call);

// The family's rows of the program's command table.
inline constexpr std::array<framework::CommandRow, 2> sign_in_commands { {
    { "native_apple_sign_in_capabilities", &native_apple_sign_in_capabilities },
    { "native_apple_sign_in_authorize", &native_apple_sign_in_authorize },
} };

} // namespace sign_in
