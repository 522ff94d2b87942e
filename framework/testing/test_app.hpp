#pragma once

#include "framework/app.hpp"
#include "framework/window.hpp"

#include <asio/io_context.hpp>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace framework::testing {

// A window whose state a test sets; each query answers the value or error set last.
class TestWindow final : public Window {
public:
    explicit TestWindow(std::string label)
        : Window(std::move(label))
    {
    }

    void set_visible(std::expected<bool, std::string> v) { store(m_visible, std::move(v)); }
    void set_focused(std::expected<bool, std::string> v) { store(m_focused, std::move(v)); }
    void set_minimized(std::expected<bool, std::string> v) { store(m_minimized, std::move(v)); }

private:
    using State = std::expected<bool, std::string>;
    void store(State& slot, State value)
    {
        std::lock_guard lock(m_mutex);
        slot = std::move(value);
    }
    State load(State const& slot) const
    {
        std::lock_guard lock(m_mutex);
        return slot;
    }
    State is_visible_impl() const override { return load(m_visible); }
    State is_focused_impl() const override { return load(m_focused); }
    State is_minimized_impl() const override { return load(m_minimized); }

    mutable std::mutex m_mutex;
    State m_visible = true;
    State m_focused = true;
    State m_minimized = false;
};

// A main thread of its own for tests: an io_context run by one thread.
class TestMainThread final : public MainThread {
public:
    TestMainThread();
    ~TestMainThread() override;
    void post(std::function<void()> work) override;
    bool is_current() const override;

private:
    asio::io_context m_context;
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    std::thread m_thread;
};

struct CallOptions {
    std::string window_label = "main";
    std::optional<std::string> webview_label; // defaults to the window label
    std::string url = "quillarium://localhost/index.html";
    bool without_window = false;
    Headers headers;
};

// Builds a real application with test windows and invokes commands by name with
// JSON text, delivered on the main thread as the web view delivers them.
class TestApp {
public:
    TestApp(AppBuilder builder, AppContext context);
    ~TestApp();

    App& app() { return *m_app; }
    std::shared_ptr<TestWindow> window(std::string const& label);

    std::future<Answer> invoke_async(std::string command, Payload payload, CallOptions options = {});
    // Waits for the answer; a call that stays unanswered for a minute is a test failure.
    Answer invoke(std::string command, std::string json_args = "{}", CallOptions options = {});
    Answer invoke_bytes(std::string command, std::vector<std::uint8_t> bytes, CallOptions options = {});

private:
    std::shared_ptr<TestMainThread> m_main;
    std::unique_ptr<App> m_app;
    std::mutex m_windows_mutex;
    std::map<std::string, std::shared_ptr<TestWindow>> m_windows;
};

// Readers of an answer for assertions: the JSON text, the error JSON, or the bytes.
std::optional<std::string> json_of(Answer const& answer);
std::optional<std::string> error_of(Answer const& answer);
std::optional<std::vector<std::uint8_t>> bytes_of(Answer const& answer);
// The error's JSON string value, unquoted; nothing when the answer is no string error.
std::optional<std::string> error_message_of(Answer const& answer);
// One text for any answer: the JSON text, "error:" and the error JSON, or "bytes".
std::string outcome_of(Answer const& answer);

} // namespace framework::testing
