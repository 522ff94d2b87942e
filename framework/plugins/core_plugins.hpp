#pragma once

#include "framework/plugin.hpp"

#include <string_view>
#include <vector>

namespace framework::plugins {

// The version of this framework, as the app module reports it.
inline constexpr std::string_view framework_version = "1.0.0";

// The framework's core modules, named "core:app", "core:window" and so on. The page
// addresses them without the prefix ("plugin:app|version"). Each answers the
// commands this framework can serve and leaves every other one unhandled.
std::vector<Plugin> core_plugins();

} // namespace framework::plugins
