#pragma once

#include "framework/plugin.hpp"

namespace framework::plugins {

// The system file dialogs as a page plugin. The page is granted none of its
// commands, so the handler takes no call; native code reaches the dialogs through
// DialogService instead.
Plugin dialog_plugin();

} // namespace framework::plugins
