#include "framework/runtime.hpp"

#include "framework/fatal.hpp"

#include <asio/co_spawn.hpp>

#include <algorithm>
#include <exception>
#include <string>

namespace framework {

unsigned Runtime::default_worker_count()
{
    return std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
}

Runtime::Runtime(unsigned worker_count)
    : m_work(asio::make_work_guard(m_context))
{
    m_workers.reserve(worker_count);
    for (unsigned i = 0; i < worker_count; ++i)
        m_workers.emplace_back([this] { m_context.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown()
{
    m_work.reset();
    m_context.stop();
    for (auto& worker : m_workers)
        if (worker.joinable())
            worker.join();
    m_workers.clear();
}

void spawn_for_call(asio::any_io_executor executor, Resolver resolver, asio::awaitable<void> task)
{
    asio::co_spawn(std::move(executor), std::move(task), [resolver = std::move(resolver)](std::exception_ptr error) {
        if (error)
            reject_with_exception(resolver, error);
    });
}

void spawn_detached(asio::any_io_executor executor, asio::awaitable<void> task)
{
    asio::co_spawn(std::move(executor), std::move(task), [](std::exception_ptr error) {
        if (!error)
            return;
        try {
            std::rethrow_exception(error);
        } catch (std::exception const& escaped) {
            fatal(std::string("a detached task ended with an exception: ") + escaped.what());
        } catch (...) {
            fatal("a detached task ended with an exception");
        }
    });
}

} // namespace framework
