#include "framework/app.hpp"

#include "framework/command.hpp"
#include "framework/fatal.hpp"
#include "framework/plugins/core_plugins.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <tuple>

namespace framework {

namespace {

// True when the page URL lies under the app origin.
bool is_local_url(std::string_view url)
{
    if (!url.starts_with(app_origin))
        return false;
    auto rest = url.substr(app_origin.size());
    return rest.empty() || rest.front() == '/';
}

} // namespace

void AppBuilder::fatal_state_twice(char const* type)
{
    fatal(std::string("state type managed twice: ") + type);
}

AppBuilder& AppBuilder::plugin(Plugin plugin)
{
    if (plugin.name == "core" || plugin.name.starts_with("core:"))
        fatal("plugin name is reserved for the framework: " + plugin.name);
    if (std::ranges::any_of(m_plugins, [&](Plugin const& p) { return p.name == plugin.name; }))
        fatal("plugin added twice: " + plugin.name);
    m_plugins.push_back(std::move(plugin));
    return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook)
{
    m_setup = std::move(hook);
    return *this;
}

AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler)
{
    m_invoke_handler = std::move(handler);
    return *this;
}

std::expected<std::unique_ptr<App>, std::string> AppBuilder::build(AppContext context, std::shared_ptr<MainThread> main_thread)
{
    std::unique_ptr<App> app(new App);
    app->m_context = std::move(context);
    // The application alone owns the states, so that they go before its main thread.
    app->m_states = std::move(m_states);
    app->m_state_order = m_state_order;
    app->m_plugins = std::move(m_plugins);
    // The core modules come last and skip the reserved-name check that keeps
    // everybody else out of their names.
    for (auto& core : plugins::core_plugins())
        app->m_plugins.push_back(std::move(core));
    app->m_setup = std::move(m_setup);
    app->m_invoke_handler = std::move(m_invoke_handler);
    app->m_main_thread = std::move(main_thread);
    app->m_runtime = std::make_unique<Runtime>();
    for (auto& plugin : app->m_plugins) {
        if (!plugin.setup)
            continue;
        if (auto done = plugin.setup(*app); !done)
            return std::unexpected("plugin " + plugin.name + " failed to set up: " + done.error());
    }
    return app;
}

App::~App()
{
    if (!m_runtime || m_runtime->shutdown(worker_exit_grace))
        return;
    // A worker is stuck in a call that does not come back. What it may still touch
    // stays until the process ends instead of being freed under it.
    new auto(std::make_tuple(std::move(m_runtime), std::move(m_invoke_handler), std::move(m_setup),
        std::move(m_plugins), std::move(m_states), std::move(m_context), std::move(m_main_thread)));
}

std::vector<std::string> App::plugin_names() const
{
    std::vector<std::string> names;
    for (auto const& plugin : m_plugins)
        names.push_back(plugin.name);
    return names;
}

std::expected<void, std::string> App::run_setup_hook()
{
    if (!m_setup)
        return {};
    return m_setup(*this);
}

void App::exit()
{
    std::call_once(m_exited, [this] {
        for (auto& plugin : m_plugins)
            if (plugin.on_exit)
                plugin.on_exit(*this);
    });
}

namespace {

std::string not_found(std::string_view command) { return "command " + std::string(command) + " not found"; }

} // namespace

void App::invoke(Webview webview, std::string command, Payload payload, Headers headers, Resolver resolver) noexcept
{
    // The framework keeps its own reference to the resolver so that a call no handler
    // took is still answered, here and once.
    Resolver const kept = resolver;
    std::optional<Answer> refusal;
    try {
        refusal = route(Invoke { this, std::move(webview), std::move(command), std::move(payload), std::move(headers),
            std::move(resolver), {} });
    } catch (...) {
        refusal = exception_answer(std::current_exception());
    }
    if (refusal)
        kept.resolve(std::move(*refusal));
}

std::optional<Answer> App::route(Invoke call)
{
    bool const local = is_local_url(call.webview.url);
    constexpr std::string_view prefix = "plugin:";
    if (call.command.starts_with(prefix)) {
        auto const bar = call.command.find('|', prefix.size());
        if (bar == std::string::npos)
            return error_message(not_found(call.command));
        std::string const plugin_name = call.command.substr(prefix.size(), bar - prefix.size());
        CallOrigin const origin {
            call.webview.window ? call.webview.window->label() : std::string(),
            call.webview.label,
            local,
            call.webview.url,
        };
        auto access = check_access(m_context.access, call.command, plugin_name, origin);
        if (!access)
            return error_message(access.error());
        // The page names a core module without its "core:" prefix.
        auto plugin = std::ranges::find_if(m_plugins, [&](Plugin const& p) { return p.name == plugin_name; });
        if (plugin == m_plugins.end())
            plugin = std::ranges::find_if(m_plugins, [&](Plugin const& p) { return p.name == "core:" + plugin_name; });
        if (plugin == m_plugins.end() || !plugin->handler)
            return error_message("plugin " + plugin_name + " not found");
        std::string const full_name = call.command;
        call.command = call.command.substr(bar + 1);
        call.access = *access;
        if (!plugin->handler(std::move(call)))
            return error_message(not_found(full_name));
        return std::nullopt;
    }

    // The program's commands reach its brokers, which serve the app's own front
    // end only: a page the window was led to from elsewhere gets what the grant
    // check gives it for a plugin command, whatever the name.
    if (!local)
        return error_message(not_allowed_by_acl(call.command));
    std::string const name = call.command;
    if (!m_invoke_handler || !m_invoke_handler(std::move(call)))
        return error_message(not_found(name));
    return std::nullopt;
}

} // namespace framework
