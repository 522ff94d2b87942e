#include "framework/plugins/core_plugins.hpp"

#include "framework/app.hpp"
#include "framework/command_args.hpp"

#include <array>
#include <string>

namespace framework::plugins {

namespace {

bool app_module(Invoke call)
{
    auto const& config = call.app->context().config;
    std::string answer;
    if (call.command == "version")
        answer = config.version;
    else if (call.command == "name")
        answer = config.product_name;
    else if (call.command == "identifier")
        answer = config.identifier;
    else if (call.command == "framework_version")
        answer = framework_version;
    else
        return false;
    call.resolver.resolve_json(json_string(answer));
    return true;
}

// Queries about the calling window; the window backend answers each one.
bool window_module(Invoke call)
{
    using Query = std::expected<bool, std::string> (Window::*)() const;
    Query query = nullptr;
    if (call.command == "is_visible")
        query = &Window::is_visible;
    else if (call.command == "is_focused")
        query = &Window::is_focused;
    else if (call.command == "is_minimized")
        query = &Window::is_minimized;

    if (query) {
        CommandArgs args(call);
        auto window = args.window();
        if (!window) {
            call.resolver.reject_message(window.error());
            return true;
        }
        auto state = (window->get().*query)();
        if (state)
            call.resolver.resolve_json(*state ? "true" : "false");
        else
            call.resolver.reject_message(state.error());
        return true;
    }
    if (call.command == "title") {
        if (!call.webview.window) {
            call.resolver.reject_message(argument_errors::no_window(call.command));
            return true;
        }
        // Windows keep the title they were created with: nothing here changes it.
        for (auto const& window : call.app->context().config.windows)
            if (window.label == call.webview.window->label()) {
                call.resolver.resolve_json(json_string(window.title));
                return true;
            }
        call.resolver.resolve_json(json_string(""));
        return true;
    }
    return false;
}

bool unserved(Invoke) { return false; }

} // namespace

std::vector<Plugin> core_plugins()
{
    std::vector<Plugin> plugins;
    // The order of the core manifest's default set.
    std::array<std::string_view, 9> const names { "core:path", "core:event", "core:window", "core:webview",
        "core:app", "core:image", "core:resources", "core:menu", "core:tray" };
    for (auto name : names) {
        Plugin plugin { .name = std::string(name) };
        if (name == "core:app")
            plugin.handler = app_module;
        else if (name == "core:window")
            plugin.handler = window_module;
        else
            plugin.handler = unserved;
        plugins.push_back(std::move(plugin));
    }
    return plugins;
}

} // namespace framework::plugins
