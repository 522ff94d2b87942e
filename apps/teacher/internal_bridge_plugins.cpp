#include "apps/teacher/internal_bridge_plugins.hpp"

namespace teacher {

bool bridge_plugin_refuse(std::string_view refusal, framework::Invoke call)
{
    call.resolver.reject_message(refusal);
    return true;
}

std::expected<void, std::string> bridge_plugin_setup(framework::App&) { return {}; }

framework::Plugin bridge_plugin(BridgePluginMember member)
{
    return framework::Plugin {
        std::string(member.name),
        bridge_plugin_setup,
        [refusal = member.refusal](framework::Invoke call) { return bridge_plugin_refuse(refusal, std::move(call)); },
        nullptr,
    };
}

} // namespace teacher
