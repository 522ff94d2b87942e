#pragma once

// The one wait for "a stop, the deadline or a value": the file expiry task, the
// file windows and the waiting side of every host call wait through it. Each thing
// it waits for wakes it: the stop signal and the value's channel ring it, the
// deadline is a timer on a clock that runs by itself, and every move of a clock
// moved by hand rings it, so that a test that moves its clock needs no sleep.

#include "core/native_mobile_wait/deadline.hpp"
#include "core/native_mobile_wait/stop_signal.hpp"
#include "framework/oneshot.hpp"
#include "framework/watch.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace core::mobile_wait {

// What ended one `next`, in the order they are tested.
enum class WaitWake : std::uint8_t {
    stopped, // the stop signal changed since the receiver last marked it seen
    expired, // the deadline has passed
    value,   // the channel delivered its value
    closed,  // the channel closed without a value
    tick,    // the re-check period elapsed
};

template <class T>
struct Woken {
    WaitWake wake;
    std::optional<T> value; // with Value only
};

// Waits on one stop signal, one deadline and, optionally, one channel, for as many
// `next` calls as its owner needs. It watches the stop and the channel from its
// construction, so nothing that happens after that is missed.
template <class T = std::monostate>
class StopDeadlineOrValueWait {
public:
    StopDeadlineOrValueWait(asio::any_io_executor executor, StopReceiver const& stop, Deadline deadline,
        platform::MonotonicClock const& clock, framework::oneshot::Receiver<T>* value = nullptr)
        : m_stop(stop)
        , m_deadline(deadline)
        , m_clock(clock)
        , m_value(value)
        , m_event(std::make_shared<framework::WakeEvent>(std::move(executor)))
        , m_stop_subscription(stop.subscribe([event = m_event] { event->notify(); }))
        , m_clock_listener(clock.add_move_listener([event = m_event] { event->notify(); }))
    {
        if (m_value)
            m_value_subscription = m_value->subscribe([event = m_event] { event->notify(); });
    }
    StopDeadlineOrValueWait(StopDeadlineOrValueWait const&) = delete;
    StopDeadlineOrValueWait& operator=(StopDeadlineOrValueWait const&) = delete;
    ~StopDeadlineOrValueWait() { m_clock.remove_move_listener(m_clock_listener); }

    // The first of: stop changed, deadline passed, value, channel closed, and `tick`
    // elapsed since this call (none: no re-check period).
    asio::awaitable<Woken<T>> next(std::optional<std::chrono::nanoseconds> tick)
    {
        auto const tick_at = tick ? std::chrono::steady_clock::now() + *tick : std::chrono::steady_clock::time_point::max();
        auto const deadline_at = m_clock.steady_time_of(m_deadline);
        for (;;) {
            if (m_stop.has_changed())
                co_return Woken<T> { WaitWake::stopped, std::nullopt };
            if (deadline_has_passed(m_deadline, m_clock))
                co_return Woken<T> { WaitWake::expired, std::nullopt };
            if (m_value) {
                auto received = m_value->try_receive();
                if (received.index() == 0)
                    co_return Woken<T> { WaitWake::value, std::move(std::get<0>(received)) };
                if (received.index() == 2)
                    co_return Woken<T> { WaitWake::closed, std::nullopt };
            }
            if (std::chrono::steady_clock::now() >= tick_at)
                co_return Woken<T> { WaitWake::tick, std::nullopt };
            co_await m_event->wait_until(std::min(tick_at, deadline_at));
        }
    }

private:
    StopReceiver const& m_stop;
    Deadline m_deadline;
    platform::MonotonicClock const& m_clock;
    framework::oneshot::Receiver<T>* m_value;
    std::shared_ptr<framework::WakeEvent> m_event;
    framework::Subscription m_stop_subscription;
    framework::Subscription m_value_subscription;
    std::uint64_t m_clock_listener;
};

} // namespace core::mobile_wait
