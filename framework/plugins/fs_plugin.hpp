#pragma once

#include "framework/plugin.hpp"

namespace framework::plugins {

// File-system access as a page plugin. The page is granted none of its commands,
// so the handler takes no call.
Plugin fs_plugin();

} // namespace framework::plugins
