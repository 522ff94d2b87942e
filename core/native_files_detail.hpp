#pragma once

// What the file commands share beyond the public interface: reading a call and
// waiting for a system window.

#include "core/native_files.hpp"
#include "framework/app.hpp"
#include "framework/command_args.hpp"
#include "framework/oneshot.hpp"
#include "framework/watch.hpp"

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace core::files_detail {

// Compact JSON, fields in declaration order.
inline std::string dump(nlohmann::ordered_json const& record)
{
    return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// What every command on a begun operation takes first, in this order: the calling
// window, the broker, the operation id and the generation.
struct OperationCall {
    std::reference_wrapper<framework::Window const> window;
    NativeFileBroker* broker;
    std::string operation_id;
    std::string generation;
};

inline std::expected<OperationCall, std::string> read_operation_call(framework::CommandArgs& args)
{
    auto window = args.window();
    if (!window)
        return std::unexpected(window.error());
    auto broker = args.state<NativeFileBroker>("state");
    if (!broker)
        return std::unexpected(broker.error());
    auto operation_id = args.string("operationId");
    if (!operation_id)
        return std::unexpected(operation_id.error());
    auto generation = args.string("generation");
    if (!generation)
        return std::unexpected(generation.error());
    return OperationCall { *window, *broker, std::move(*operation_id), std::move(*generation) };
}

// A wait never sleeps longer than this, so a clock that tests move by hand is seen.
inline constexpr std::chrono::milliseconds longest_sleep { 250 };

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

    auto event = std::make_shared<framework::WakeEvent>(co_await asio::this_coro::executor);
    auto stop_subscription = stop.subscribe([event] { event->notify(); });
    auto answer_subscription = answer.subscribe([event] { event->notify(); });

    std::optional<Answer> value;
    for (;;) {
        // An operation that reached its deadline is dropped by its expiry task, which
        // also sends the stop: that ending is an expiry, not a cancel.
        if (stop.has_changed())
            co_return std::unexpected(deadline_has_passed(handle.deadline, clock) ? file_text::selection_expired
                                                                                  : file_text::selection_cancelled);
        if (deadline_has_passed(handle.deadline, clock))
            co_return std::unexpected(file_text::selection_expired);
        auto received = answer.try_receive();
        if (received.index() == 0) {
            value.emplace(std::move(std::get<0>(received)));
            break;
        }
        if (received.index() == 2)
            break;
        auto const remaining = handle.deadline.since(clock.now());
        auto const sleep = std::min<std::chrono::nanoseconds>(remaining, longest_sleep);
        co_await event->wait_until(std::chrono::steady_clock::now() + sleep);
    }
    // The late answer of an abandoned window goes nowhere: the channel is closed.
    answer.close();

    if (!file_operation_alive(handle, clock))
        co_return std::unexpected(file_text::selection_gone);
    if (!value)
        co_return std::unexpected(file_text::no_window_answer);
    co_return std::move(*value);
}

} // namespace core::files_detail
