#include "core/native_files/files_waiting_calls.hpp"

#include "framework/app.hpp"
#include "framework/command.hpp"
#include "framework/runtime.hpp"

#include <asio/awaitable.hpp>

#include <exception>
#include <utility>

namespace core {

namespace {

// Serves the waiting calls in order until none is left. It blocks a worker of the
// runtime, never the delivering thread, while the lock's holder finishes.
asio::awaitable<void> serve_waiting_calls(NativeFileBroker& broker)
{
    auto& waiting = broker.waiting_calls();
    for (;;) {
        auto guard = broker.mutex().lock();
        std::optional<WaitingFileCall> next;
        {
            std::lock_guard queue(waiting.mutex);
            if (waiting.calls.empty()) {
                waiting.served = false;
                co_return;
            }
            next.emplace(std::move(waiting.calls.front()));
            waiting.calls.pop_front();
        }
        framework::Resolver const resolver = next->call.resolver;
        std::optional<framework::Answer> answer;
        std::exception_ptr escaped;
        try {
            if (!guard) {
                answer = framework::error_message(file_text::state_unusable);
            } else {
                LockedFileBroker locked(broker, std::move(*guard));
                answer = next->step(locked);
            }
        } catch (...) {
            // The guard poisoned the lock on its way out, as on the delivering thread.
            escaped = std::current_exception();
        }
        if (escaped)
            framework::reject_with_exception(resolver, escaped);
        else
            resolver.resolve(std::move(*answer));
    }
}

} // namespace

std::optional<framework::Answer> run_locked_inline(framework::Invoke& call, NativeFileBroker& broker, LockedStep step)
{
    auto& waiting = broker.waiting_calls();
    std::unique_lock queue(waiting.mutex);
    if (!waiting.served) {
        auto guard = broker.mutex().try_lock();
        if (guard) {
            queue.unlock();
            LockedFileBroker locked(broker, std::move(*guard));
            return step(locked);
        }
        if (guard.error() == framework::TryLockRefusal::Poisoned)
            return framework::error_message(file_text::state_unusable);
    }
    auto executor = call.app->runtime().executor();
    waiting.calls.push_back({ std::move(call), std::move(step) });
    if (!std::exchange(waiting.served, true))
        framework::spawn_detached(std::move(executor), serve_waiting_calls(broker));
    return std::nullopt;
}

} // namespace core
