#include "core/native_files/files_waiting_calls.hpp"

#include "framework/app.hpp"
#include "framework/runtime.hpp"

#include <asio/awaitable.hpp>

#include <optional>
#include <stdexcept>
#include <utility>

namespace core::files {

namespace {

// Serves the waiting steps in order until none is left. It blocks a worker of the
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
        StepOutcome outcome;
        try {
            if (!guard) {
                outcome = framework::error_message(file_text::state_unusable);
            } else {
                LockedFileBroker locked(broker, std::move(*guard));
                outcome = next->step(locked);
            }
        } catch (...) {
            // The guard poisoned the lock on its way out, as on the delivering thread.
            outcome = std::unexpected(std::current_exception());
        }
        (void)std::move(next->outcome).send(std::move(outcome));
    }
}

asio::awaitable<framework::Answer> answer_in_turn(framework::oneshot::Receiver<StepOutcome> outcome)
{
    auto received = co_await outcome.receive();
    if (!received)
        throw std::runtime_error("the waiting file call was dropped");
    if (!*received)
        std::rethrow_exception(received->error());
    co_return std::move(**received);
}

} // namespace

framework::Deferred run_locked_inline(framework::Invoke const& call, NativeFileBroker& broker, LockedStep step)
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
    auto [sender, receiver] = framework::oneshot::channel<StepOutcome>();
    waiting.calls.push_back({ std::move(step), std::move(sender) });
    if (!std::exchange(waiting.served, true))
        framework::spawn_detached(call.app->runtime().executor(), serve_waiting_calls(broker));
    return answer_in_turn(std::move(receiver));
}

} // namespace core::files
