#pragma once

#include "framework/app.hpp"
#include "framework/invoke.hpp"
#include "framework/plugin.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace push {

// The plugin's managed state: nothing to hold on a platform without a push service.
struct PushState {};

enum class PushStatus : std::uint8_t { granted, denied, unsupported, unavailable, disabled };

// The answer of get_token and status: {"status", "token"}, "token" left out when
// there is none.
struct PushReceipt {
    PushStatus status = PushStatus::unsupported;
    std::optional<std::string> token;
};

std::string to_json(PushReceipt const& receipt);

// Puts the push state under management unless it already is; always succeeds.
std::expected<void, std::string> push_plugin_setup(framework::App& app);

// Runs the five push commands as tasks; any other name is answered with
// "Unsupported push command".
framework::Plugin push_plugin();

} // namespace push
