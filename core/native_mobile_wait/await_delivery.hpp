#pragma once

// The waiting side of a wait: the delivered value, or how the wait ended.

#include "core/native_mobile_wait/delivery_channel.hpp"
#include "core/native_mobile_wait/stop_signal.hpp"
#include "core/native_mobile_wait/wait_status.hpp"
#include "framework/watch.hpp"

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>
#include <variant>

namespace core {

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
// re-checks the wait, then waits on four branches tried in a fixed order: stop
// signal changed, deadline reached, channel ready, tick elapsed.
template <class V>
asio::awaitable<WaitOutcome<V>> await_delivery(StopSender stop, StopReceiver stop_receiver, LivenessCallback liveness,
    Deadline deadline, DeliveryReceiver<V> delivery, ClockHandle clock,
    std::chrono::nanoseconds tick = std::chrono::milliseconds(5))
{
    detail::FinishWait<V> finish { stop, delivery };
    auto event = std::make_shared<framework::WakeEvent>(co_await asio::this_coro::executor);
    auto stop_subscription = stop_receiver.subscribe([event] { event->notify(); });
    auto delivery_subscription = delivery.subscribe([event] { event->notify(); });

    for (;;) {
        auto const status = wait_state_check(stop_receiver, deadline, liveness, *clock);
        if (status != WaitStatus::Live)
            co_return std::unexpected(status);

        // Both timers are built anew for every pass.
        auto const pass_start = std::chrono::steady_clock::now();
        auto const tick_at = pass_start + tick;
        auto const deadline_at = pass_start + std::min<std::chrono::nanoseconds>(deadline.since(clock->now()), tick);
        auto const wake_at = std::min(tick_at, deadline_at);

        for (;;) {
            if (stop_receiver.has_changed()) {
                stop_receiver.mark_seen();
                break;
            }
            if (deadline_has_passed(deadline, *clock))
                co_return std::unexpected(WaitStatus::Expired);
            auto received = delivery.try_receive();
            if (received.index() == 2)
                co_return std::unexpected(WaitStatus::Closed);
            if (received.index() == 0) {
                auto message = std::move(std::get<0>(received));
                if (auto* ended = std::get_if<Ended>(&message))
                    co_return std::unexpected(ended->status);
                auto slot = std::move(std::get<Delivered<V>>(message).slot);
                auto const now_status = wait_state_check(stop_receiver, deadline, liveness, *clock);
                if (now_status != WaitStatus::Live)
                    co_return std::unexpected(now_status); // the slot drains here
                co_return take_delivery(std::move(slot));
            }
            if (std::chrono::steady_clock::now() >= tick_at)
                break;
            co_await event->wait_until(wake_at);
        }
    }
}

} // namespace core
