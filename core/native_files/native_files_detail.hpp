#pragma once

// What the file commands share beyond the public interface: reading a call and
// waiting for a system window.

#include "core/broker_kit/call_reader.hpp"
#include "core/native_files/files_guard.hpp"
#include "core/native_files/native_files.hpp"
#include "core/native_mobile_wait/stop_deadline_wait.hpp"
#include "framework/app.hpp"
#include "framework/command_args.hpp"
#include "framework/oneshot.hpp"
#include "framework/watch.hpp"

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace core::files::files_detail {

// Compact JSON, fields in declaration order.
inline std::string dump(nlohmann::ordered_json const& record)
{
    return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The file commands' guard, its refusal as the answer.
inline auto const files_guard
    = broker_kit::window_guard(check_files_main_window, [](std::string const& text) { return framework::error_message(text); });

// What every command on a begun operation takes first, after the window and the
// broker.
inline constexpr std::array<std::string_view, 2> operation_keys { "operationId", "generation" };

// Opens a system window through `open` (which posts it and answers its receiver),
// then waits for the window's answer, the stop signal or the deadline, polled in
// that order (stop first), and checks liveness and the answer as the save window
// and the open window both do. None inside: the window was dismissed.
template <class Open, class Answer = typename std::invoke_result_t<Open>::value_type>
asio::awaitable<std::expected<Answer, std::string_view>> wait_for_window(FileOperationHandle const& handle,
    platform::MonotonicClock const& clock, Open open)
{
    // The stop is watched from before the window can be seen, so that a cancel made
    // while it is open always ends the wait as a cancel.
    auto stop = handle.stop->receiver();
    if (!file_operation_alive(handle, clock))
        co_return std::unexpected(file_text::selection_gone);
    auto answer = open();

    std::optional<Answer> value;
    {
        mobile_wait::StopDeadlineOrValueWait<Answer> wait(co_await asio::this_coro::executor, stop, handle.deadline, clock, &answer);
        auto woken = co_await wait.next(std::nullopt);
        switch (woken.wake) {
        case mobile_wait::WaitWake::stopped:
            // An operation that reached its deadline is dropped by its expiry task,
            // which also sends the stop: that ending is an expiry, not a cancel.
            co_return std::unexpected(mobile_wait::deadline_has_passed(handle.deadline, clock) ? file_text::selection_expired
                                                                                  : file_text::selection_cancelled);
        case mobile_wait::WaitWake::expired:
            co_return std::unexpected(file_text::selection_expired);
        case mobile_wait::WaitWake::value:
            value = std::move(woken.value);
            break;
        case mobile_wait::WaitWake::closed:
        case mobile_wait::WaitWake::tick: // no tick was asked for
            break;
        }
    }
    // The late answer of an abandoned window goes nowhere: the channel is closed.
    answer.close();

    if (!file_operation_alive(handle, clock))
        co_return std::unexpected(file_text::selection_gone);
    if (!value)
        co_return std::unexpected(file_text::no_window_answer);
    co_return std::move(*value);
}

} // namespace core::files::files_detail
