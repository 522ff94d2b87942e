/*
 * Runs one io_context on a fixed set of worker threads, stops and joins them, and starts detached
 * coroutines on an executor. A work guard keeps idle workers inside run() until the destructor or
 * shutdown drops it and stops the context. A worker counts itself out under the mutex as it
 * leaves, which is what lets shutdown bound its wait before it joins.
 */
#include "framework/runtime.hpp"

#include "framework/fatal.hpp"

#include <asio/co_spawn.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>

namespace framework {

unsigned Runtime::default_worker_count()
{
    // hardware_concurrency may answer 0 when the count is unknown; the clamp turns 0 or 1 into 2,
    // and 32 into 8.
    return std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
}

Runtime::Runtime(unsigned worker_count)
    : m_work(asio::make_work_guard(m_context))
{
    m_workers.reserve(worker_count);
    // Set before the first thread starts, since a worker only ever counts itself out.
    m_running = worker_count;
    for (unsigned i = 0; i < worker_count; ++i)
        m_workers.emplace_back([this] {
            m_context.run();
            std::lock_guard lock(m_mutex);
            --m_running;
            m_worker_left.notify_all();
        });
}

Runtime::~Runtime()
{
    m_work.reset();
    m_context.stop();
    for (auto& worker : m_workers)
        worker.join();
}

bool Runtime::shutdown(std::chrono::milliseconds grace)
{
    m_work.reset();
    m_context.stop();
    {
        std::unique_lock lock(m_mutex);
        if (!m_worker_left.wait_for(lock, grace, [this] { return m_running == 0; }))
            return false;
    }
    for (auto& worker : m_workers)
        worker.join();
    // Leaves the destructor no thread to join a second time.
    m_workers.clear();
    return true;
}

void require_main_thread(MainThread const& main, std::string_view entry)
{
    if (!main.is_current())
        fatal(std::string(entry) + " must run on the main thread");
}

void spawn_detached(asio::any_io_executor executor, asio::awaitable<void> task)
{
    asio::co_spawn(std::move(executor), std::move(task), [](std::exception_ptr error) {
        if (!error)
            return;
        std::string line = "a detached task ended with an exception";
        try {
            std::rethrow_exception(error);
        } catch (std::exception const& escaped) {
            line.append(": ").append(escaped.what());
        } catch (...) {
        }
        line.push_back('\n');
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    });
}

} // namespace framework
