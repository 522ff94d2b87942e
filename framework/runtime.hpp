#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <string_view>
#include <mutex>
#include <thread>
#include <vector>

namespace framework {

class Runtime;
namespace testing {
    bool wait_until_idle(Runtime& runtime, std::chrono::milliseconds limit);
}

// Starts a task that serves no call (expiry tasks, drains, host tasks); nothing
// waits for it or cancels it. It has no one to answer: what escapes it is written to
// standard error with its message, and the process and the other tasks go on. (A
// task that serves a call is started by the command table walk.)
void spawn_detached(asio::any_io_executor executor, asio::awaitable<void> task);

// The multi-threaded async runtime on which task commands, wait tasks and drains
// run. Tasks are detached: nothing waits for them or cancels them.
class Runtime {
public:
    explicit Runtime(unsigned worker_count = default_worker_count());
    ~Runtime();
    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;

    // Where the table walk and `spawn_detached` start their tasks.
    asio::any_io_executor executor() { return m_context.get_executor(); }

    // Stops the workers and joins them; tasks still suspended are destroyed with the
    // runtime. Answers false, joining none, when a worker is still inside a task
    // after `grace` (a call into a service that does not come back): the runtime
    // must then outlive that worker.
    bool shutdown(std::chrono::milliseconds grace);

    static unsigned default_worker_count();

private:
    // Tests wait for a quiet runtime through the context and the worker count.
    friend bool testing::wait_until_idle(Runtime&, std::chrono::milliseconds);

    asio::io_context m_context;
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    std::vector<std::thread> m_workers;
    std::mutex m_mutex;
    std::condition_variable m_worker_left;
    unsigned m_running = 0; // workers not yet back from the io_context
};

// The thread that owns the windows, the web view and the dialogs. `post` is the one
// way for other threads to run code there.
class MainThread {
public:
    virtual ~MainThread() = default;
    virtual void post(std::function<void()> work) = 0;
    virtual bool is_current() const = 0;
};

// Ends the process as a program fault when called off the main thread; `entry`
// names the caller in the message.
void require_main_thread(MainThread const& main, std::string_view entry);

} // namespace framework
