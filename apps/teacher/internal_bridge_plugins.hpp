#pragma once

#include "framework/plugin.hpp"

#include <string_view>
#include <vector>

namespace teacher {

struct BridgePluginMember {
    std::string_view name;
    std::string_view refusal;
};

// The internal bridges, in registration order. They serve native code only; every
// call from the page is refused with the member's text.
inline constexpr BridgePluginMember bridge_plugin_members[] = {
    { "quillarium-fold", "The fold layout bridge has no commands" },
    { "quillarium-print-internal", "Internal print methods are unavailable to WebView commands" },
    { "quillarium-lan-internal", "Internal LAN methods are unavailable to WebView commands" },
    { "quillarium-photos-internal", "Internal Photos methods are unavailable to WebView commands" },
    { "quillarium-camera-internal", "Internal Camera methods are unavailable to WebView commands" },
    { "quillarium-file-export-internal", "Internal export methods are unavailable to WebView commands" },
};

// One plugin a member, in the members' order.
std::vector<framework::Plugin> bridge_plugins();

} // namespace teacher
