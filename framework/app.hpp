#pragma once

#include "framework/app_context.hpp"
#include "framework/invoke.hpp"
#include "framework/plugin.hpp"
#include "framework/runtime.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace framework {

// Managed state keyed by type: each type once for the life of the application.
class StateRegistry {
public:
    // Answers false, changing nothing, when the type is already managed.
    template <class T, class... Args>
    bool try_manage(Args&&... args)
    {
        std::lock_guard lock(m_mutex);
        auto [slot, inserted] = m_states.try_emplace(std::type_index(typeid(T)));
        if (inserted)
            slot->second = std::make_shared<T>(std::forward<Args>(args)...);
        return inserted;
    }

    template <class T>
    T* get() const
    {
        std::lock_guard lock(m_mutex);
        auto found = m_states.find(std::type_index(typeid(T)));
        return found == m_states.end() ? nullptr : static_cast<T*>(found->second.get());
    }

private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_states;
};

using SetupHook = std::function<std::expected<void, std::string>(App&)>;
using InvokeHandler = std::function<bool(Invoke)>;

class App;

class AppBuilder {
public:
    AppBuilder() = default;

    // Registers managed state; a second registration of one type is fatal.
    template <class T, class... Args>
    AppBuilder& manage(Args&&... args)
    {
        if (!m_states->template try_manage<T>(std::forward<Args>(args)...))
            fatal_state_twice(typeid(T).name());
        m_state_order.emplace_back(typeid(T));
        return *this;
    }

    // Adds a plugin at the end of the ordered list; a reserved or repeated name is fatal.
    AppBuilder& plugin(Plugin plugin);
    AppBuilder& setup(SetupHook hook);
    AppBuilder& invoke_handler(InvokeHandler handler);

    // Builds the application: adds the core modules and runs every plugin's set-up
    // step once, in order. The first failing step is the error.
    std::expected<std::unique_ptr<App>, std::string> build(AppContext context, std::shared_ptr<MainThread> main_thread);

    std::vector<std::type_index> const& state_order() const { return m_state_order; }

private:
    [[noreturn]] static void fatal_state_twice(char const* type);

    std::shared_ptr<StateRegistry> m_states = std::make_shared<StateRegistry>();
    std::vector<std::type_index> m_state_order;
    std::vector<Plugin> m_plugins;
    SetupHook m_setup;
    InvokeHandler m_invoke_handler;
};

// How long the end of an application waits for a task still inside a call to come
// back before it leaves that task, and everything it may use, to the end of the
// process.
inline constexpr std::chrono::milliseconds worker_exit_grace { 2000 };

class App {
public:
    ~App();
    App(App const&) = delete;
    App& operator=(App const&) = delete;

    AppContext const& context() const { return m_context; }
    Runtime& runtime() { return *m_runtime; }
    MainThread& main_thread() { return *m_main_thread; }

    template <class T>
    T* state() const { return m_states->get<T>(); }
    template <class T, class... Args>
    bool try_manage(Args&&... args) { return m_states->try_manage<T>(std::forward<Args>(args)...); }

    std::vector<std::string> plugin_names() const;
    // The managed state types in the order the builder registered them.
    std::vector<std::type_index> const& state_order() const { return m_state_order; }

    // Routes one call from the page. Never throws: whatever escapes a handler becomes
    // the call's error answer.
    void invoke(Webview webview, std::string command, Payload payload, Headers headers, Resolver resolver) noexcept;

    // Runs the set-up hook; the backend calls it once the window exists.
    std::expected<void, std::string> run_setup_hook();

    // The normal-exit steps of the plugins, in order. Runs at most once.
    void exit();

private:
    friend class AppBuilder;
    App() = default;

    // Hands the call to the handler its name reaches, or answers why none takes it.
    std::optional<Answer> route(Invoke call);

    // Members go in reverse order, and a call still open is answered or dropped
    // while what it needs exists: the tasks first, then the calls that the
    // handlers, the plugins and the managed states keep, the main thread they all
    // post their answers to last.
    std::shared_ptr<MainThread> m_main_thread;
    AppContext m_context;
    std::shared_ptr<StateRegistry> m_states;
    std::vector<std::type_index> m_state_order;
    std::vector<Plugin> m_plugins;
    SetupHook m_setup;
    InvokeHandler m_invoke_handler;
    std::unique_ptr<Runtime> m_runtime;
    std::once_flag m_exited;
};

} // namespace framework
