/*
 * Starts a task that nobody awaits; an exception that escapes it reaches the completion handler,
 * which passes it to framework::fatal.
 */
#include "core/native_mobile_wait/host_task.hpp"

#include <asio/co_spawn.hpp>

#include <exception>

namespace core {

void spawn_detached(asio::any_io_executor executor, asio::awaitable<void> task)
{
    asio::co_spawn(std::move(executor), std::move(task), [](std::exception_ptr error) {
        if (error)
            framework::fatal("a detached task ended with an exception");
    });
}

} // namespace core
