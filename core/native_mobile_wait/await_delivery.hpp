#pragma once

// The waiting side of a wait: the delivered value, or how the wait ended.

#include "core/native_mobile_wait/delivery_channel.hpp"
#include "core/native_mobile_wait/stop_deadline_wait.hpp"
#include "core/native_mobile_wait/stop_signal.hpp"
#include "core/native_mobile_wait/wait_status.hpp"

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include <chrono>
#include <utility>
#include <variant>

namespace core::mobile_wait {

namespace detail {

// Ends every wait the same way, also when the waiting task is destroyed: the host
// task is told to stop, then the channel closes (a message inside drains its slot).
template <class V>
struct FinishWait {
    StopSender& stop;
    DeliveryReceiver<V>& delivery;
    ~FinishWait()
    {
        stop.stop();
        delivery.close();
    }
};

} // namespace detail

// The waiting side: the delivered value, or Stopped, Expired or Closed. Each pass
// re-checks the wait, then waits for the stop signal, the deadline, the channel or
// the end of `tick`, tested in that order; the tick is what notices a liveness that
// turned false, which nothing announces.
template <class V>
asio::awaitable<WaitOutcome<V>> await_delivery(StopSender stop, StopReceiver stop_receiver, LivenessCallback liveness,
    Deadline deadline, DeliveryReceiver<V> delivery, ClockHandle clock, std::chrono::nanoseconds tick)
{
    detail::FinishWait<V> finish { stop, delivery };
    StopDeadlineOrValueWait<DeliveryMessage<V>> wait(
        co_await asio::this_coro::executor, stop_receiver, deadline, *clock, &delivery);

    for (;;) {
        auto const status = wait_state_check(stop_receiver, deadline, liveness, *clock);
        if (status != WaitStatus::live)
            co_return std::unexpected(status);

        auto woken = co_await wait.next(tick);
        switch (woken.wake) {
        case WaitWake::stopped:
            stop_receiver.mark_seen();
            continue;
        case WaitWake::tick:
            continue;
        case WaitWake::expired:
            co_return std::unexpected(WaitStatus::expired);
        case WaitWake::closed:
            co_return std::unexpected(WaitStatus::closed);
        case WaitWake::value:
            break;
        }
        auto message = std::move(*woken.value);
        if (auto* ended = std::get_if<Ended>(&message))
            co_return std::unexpected(ended->status);
        auto slot = std::move(std::get<Delivered<V>>(message).slot);
        auto const now_status = wait_state_check(stop_receiver, deadline, liveness, *clock);
        if (now_status != WaitStatus::live)
            co_return std::unexpected(now_status); // the slot drains here
        co_return take_delivery(std::move(slot));
    }
}

} // namespace core::mobile_wait
