/*
 * Builds the list of core plugins, each a name paired with a dispatch function instantiated over a
 * constexpr command table. Only the window and app modules have rows; the other seven share the
 * empty table. A row's function receives the call and returns an Answer: app rows read the
 * application's configuration or a constant, while window rows query the calling window or look up
 * its configured title.
 */
#include "framework/plugins/core_plugins.hpp"

#include "framework/app.hpp"
#include "framework/command.hpp"
#include "framework/command_args.hpp"

#include <array>
#include <string>

namespace framework::plugins {

namespace {

// The app module answers fields of the application's configuration.
template <auto field>
Answer config_field(Invoke& call)
{
    // The member pointer is a template argument, so each row gets a plain function of its own with
    // the field fixed at compile time.
    return json_answer(json_string(call.app->context().config.*field));
}

Answer framework_version_of(Invoke&) { return json_answer(json_string(framework_version)); }

constexpr std::array<CommandRow, 4> app_commands { {
    { "version", &config_field<&AppConfig::version> },
    { "name", &config_field<&AppConfig::product_name> },
    { "identifier", &config_field<&AppConfig::identifier> },
    { "framework_version", &framework_version_of },
} };

// Queries about the calling window; the window backend answers each one.
template <std::expected<bool, std::string> (Window::*query)() const>
Answer window_state(Invoke& call)
{
    CommandArgs args(call);
    auto window = args.window();
    if (!window)
        return error_message(window.error());
    // The query itself can fail, so a negative state reaches the page as "false" and a failed
    // query as an error message.
    auto state = (window->get().*query)();
    if (!state)
        return error_message(state.error());
    return json_answer(*state ? "true" : "false");
}

Answer window_title(Invoke& call)
{
    if (!call.webview.window)
        return error_message(argument_errors::no_window(call.command));
    // Windows keep the title they were created with: nothing here changes it.
    for (auto const& window : call.app->context().config.windows)
        if (window.label == call.webview.window->label())
            return json_answer(json_string(window.title));
    // Reached when no configured window has the caller's label; the page then gets an empty title,
    // not an error.
    return json_answer(json_string(""));
}

constexpr std::array<CommandRow, 4> window_commands { {
    { "is_visible", &window_state<&Window::is_visible> },
    { "is_focused", &window_state<&Window::is_focused> },
    { "is_minimized", &window_state<&Window::is_minimized> },
    { "title", &window_title },
} };

} // namespace

std::vector<Plugin> core_plugins()
{
    struct Module {
        std::string_view name;
        bool (*handler)(Invoke);
    };
    // The order of the core manifest's default set.
    constexpr std::array<Module, 9> modules { {
        { "core:path", &dispatch_table<no_rows> },
        { "core:event", &dispatch_table<no_rows> },
        { "core:window", &dispatch_table<window_commands> },
        { "core:webview", &dispatch_table<no_rows> },
        { "core:app", &dispatch_table<app_commands> },
        { "core:image", &dispatch_table<no_rows> },
        { "core:resources", &dispatch_table<no_rows> },
        { "core:menu", &dispatch_table<no_rows> },
        { "core:tray", &dispatch_table<no_rows> },
    } };
    std::vector<Plugin> plugins;
    // These plugins leave setup and on_exit as empty std::function objects, which throw
    // std::bad_function_call when called.
    for (auto const& module : modules)
        plugins.push_back(Plugin { .name = std::string(module.name), .handler = module.handler });
    return plugins;
}

} // namespace framework::plugins
