#include "core/native_files/files_waiting_calls.hpp"

#include "framework/app.hpp"

#include <exception>
#include <expected>
#include <string>
#include <utility>

namespace core::files {

namespace {

framework::Answer run_step(std::expected<LockedFileBroker, std::string> locked, LockedStep& step)
{
    if (!locked)
        return framework::error_message(locked.error());
    try {
        // Held in here: the parameter goes only after the catch, and a step that throws
        // must still poison the lock on its way out.
        LockedFileBroker held = std::move(*locked);
        return step(held);
    } catch (...) {
        // The call still answers in its turn.
        return framework::exception_answer(std::current_exception());
    }
}

asio::awaitable<framework::Answer> step_at_turn(NativeFileBroker& broker, FileBrokerTurn turn, LockedStep step)
{
    co_return run_step(co_await lock_file_broker(broker, std::move(turn)), step);
}

} // namespace

framework::Deferred run_locked_inline(NativeFileBroker& broker, LockedStep step)
{
    auto turn = broker.mutex().take_turn();
    if (auto now = turn.try_now())
        return framework::InTurn { &broker.answer_turns(), run_step(locked_or_unusable(broker, std::move(*now)), step) };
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
