#include "core/native_files/files_waiting_calls.hpp"

#include "framework/app.hpp"

#include <exception>
#include <utility>

namespace core::files {

namespace {

framework::Answer run_step(NativeFileBroker& broker, FileBrokerMutex::Handed handed, LockedStep& step)
{
    if (!handed)
        return framework::error_message(file_text::state_unusable);
    try {
        LockedFileBroker locked(broker, std::move(*handed));
        return step(locked);
    } catch (...) {
        // The guard poisoned the lock on its way out, and the call still answers in its turn.
        return framework::exception_answer(std::current_exception());
    }
}

asio::awaitable<framework::Answer> step_at_turn(NativeFileBroker& broker, FileBrokerTurn turn, LockedStep step)
{
    auto handed = co_await FileBrokerTurn::wait(std::move(turn));
    co_return run_step(broker, std::move(handed), step);
}

} // namespace

framework::Deferred run_locked_inline(NativeFileBroker& broker, LockedStep step)
{
    auto turn = broker.mutex().take_turn();
    if (auto now = turn.try_now())
        return framework::InTurn { &broker.answer_turns(), run_step(broker, std::move(*now), step) };
    return framework::InTurn { &broker.answer_turns(), step_at_turn(broker, std::move(turn), std::move(step)) };
}

framework::Deferred answer_in_turn(framework::Invoke const& call, framework::Answer answer)
{
    auto* broker = call.app->state<NativeFileBroker>();
    if (!broker)
        return answer;
    return framework::InTurn { &broker->answer_turns(), std::move(answer) };
}

framework::Deferred run_task_in_line(framework::Invoke& call, TaskRest rest)
{
    auto* broker = call.app->state<NativeFileBroker>();
    return rest(call, broker ? broker->mutex().take_turn_if_busy() : std::optional<FileBrokerTurn>());
}

} // namespace core::files
