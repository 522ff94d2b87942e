/*
 * Builds a plugin whose handler declines every call by returning false.
 */
#include "framework/plugins/fs_plugin.hpp"

namespace framework::plugins {

Plugin fs_plugin()
{
    return Plugin { .name = "fs", .handler = [](Invoke) { return false; } };
}

} // namespace framework::plugins
