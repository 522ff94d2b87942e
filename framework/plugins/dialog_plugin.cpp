#include "framework/plugins/dialog_plugin.hpp"

#include "framework/command.hpp"

namespace framework::plugins {

// The page is granted none of the plugin's commands, so its table has no row.
Plugin dialog_plugin() { return Plugin { .name = "dialog", .handler = &dispatch_table<no_rows> }; }

} // namespace framework::plugins
