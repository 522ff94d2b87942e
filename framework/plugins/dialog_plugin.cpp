#include "framework/plugins/dialog_plugin.hpp"

namespace framework::plugins {

Plugin dialog_plugin()
{
    return Plugin { .name = "dialog", .handler = [](Invoke) { return false; } };
}

} // namespace framework::plugins
