#pragma once

// The three ways a broker waits for its host: a host call awaited by a command, a
// wait task of a hand-off step, and a retire drain that nobody awaits.

#include "core/native_mobile_wait/await_delivery.hpp"
#include "core/native_mobile_wait/deadline.hpp"
#include "core/native_mobile_wait/host_call_flags.hpp"
#include "core/native_mobile_wait/host_task.hpp"
#include "core/native_mobile_wait/liveness.hpp"
#include "core/native_mobile_wait/wait_timings.hpp"
#include "framework/runtime.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace core::mobile_wait {

// Everything a wait needs that is not the host call itself.
//
// GCC 12 destroys a braced temporary twice when it is built inside a co_await
// expression (`co_await host_call_wait(WaitSetup { ... }, ...)`): build the setup as
// a named variable first and move it in. Remove this note once the compiler is 13+.
struct WaitSetup {
    std::shared_ptr<HostCallFlags> flags;
    Deadline deadline;
    LivenessCallback liveness;
    ClockHandle clock = platform::system_monotonic_clock();
    // The broker's `WaitTimings::tick`; the default is the production figure.
    std::chrono::nanoseconds tick = WaitTimings {}.tick;
};

// Host call awaited in place (patterns 1 and 2; they differ only in the deadline the
// caller computes). Busy when another host call of the broker is in flight.
//
// `claimed` is the broker's host-call byte when the caller claimed it already, so
// that nothing it changed before the call can meet a busy outcome; none claims it here.
template <class V>
asio::awaitable<WaitOutcome<V>> host_call_wait(WaitSetup setup, HostFactory<V> factory, std::optional<DrainCallback<V>> drain,
    std::optional<ClaimedFlag> claimed = std::nullopt)
{
    std::pair<StopSender, StopReceiver> stop = new_stop_signal();
    auto const status = wait_state_check(stop.second, setup.deadline, setup.liveness, *setup.clock);
    if (status != WaitStatus::live)
        co_return std::unexpected(status);
    auto flag = claimed ? std::move(claimed) : claim_host_call_flag(setup.flags, HostCallFlag::hostCall);
    if (!flag)
        co_return std::unexpected(WaitStatus::busy);
    std::pair<DeliverySender<V>, DeliveryReceiver<V>> channel = new_delivery_channel<V>();
    auto executor = co_await asio::this_coro::executor;
    spawn_host_task(executor,
        LazyFactoryFuture<V>(setup.deadline, stop.first.receiver(), setup.liveness, std::move(factory), std::move(drain),
            std::move(channel.first), std::move(*flag), setup.clock));
    co_return co_await await_delivery<V>(std::move(stop.first), std::move(stop.second), std::move(setup.liveness),
        setup.deadline, std::move(channel.second), std::move(setup.clock), setup.tick);
}

// Pattern 1: a host call awaited by a command, bounded by now + the probe time and
// the caller's deadline.
template <class V>
asio::awaitable<WaitOutcome<V>> host_probe_wait(WaitSetup setup, WaitTimings const& timings, Deadline caller_deadline,
    HostFactory<V> factory, std::optional<DrainCallback<V>> drain)
{
    setup.deadline = bounded_deadline(*setup.clock, timings.probe, caller_deadline);
    return host_call_wait<V>(std::move(setup), std::move(factory), std::move(drain));
}

// Pattern 2: a wait task of a hand-off step, bounded by now + the wait-task time and
// the operation's deadline.
template <class V>
asio::awaitable<WaitOutcome<V>> host_wait_task(WaitSetup setup, WaitTimings const& timings, Deadline operation_deadline,
    HostFactory<V> factory, std::optional<DrainCallback<V>> drain, std::optional<ClaimedFlag> claimed = std::nullopt)
{
    setup.deadline = bounded_deadline(*setup.clock, timings.wait_task, operation_deadline);
    return host_call_wait<V>(std::move(setup), std::move(factory), std::move(drain), std::move(claimed));
}

// The waiting side of a retire drain: a delivered value goes to `on_value` (none:
// it is dropped); status outcomes are ignored.
template <class V>
asio::awaitable<void> delivery_select_future(StopSender stop, StopReceiver stop_receiver, LivenessCallback liveness,
    Deadline deadline, DeliveryReceiver<V> delivery, ClockHandle clock, std::chrono::nanoseconds tick,
    std::optional<DrainCallback<V>> on_value)
{
    auto outcome = co_await await_delivery<V>(std::move(stop), std::move(stop_receiver), std::move(liveness), deadline,
        std::move(delivery), std::move(clock), tick);
    if (outcome && on_value && *on_value)
        (*on_value)(std::move(*outcome));
}

// Pattern 3: lets a cancel or teardown call finish after its operation is retired.
// `timeout` is the retire time (5 s) or the scope-teardown time (0.5 s). Spawns the
// host task and its waiting side, awaited by nobody; answers whether it did.
template <class V>
bool spawn_retire_drain(asio::any_io_executor executor, std::shared_ptr<HostCallFlags> flags, std::chrono::nanoseconds timeout,
    HostFactory<V> factory, std::optional<DrainCallback<V>> drain, std::optional<DrainCallback<V>> on_value,
    ClockHandle clock, std::chrono::nanoseconds tick)
{
    auto const deadline = deadline_after(*clock, timeout);
    auto liveness = LivenessCallback::always_true();
    auto [stop, stop_receiver] = new_stop_signal();
    if (wait_state_check(stop_receiver, deadline, liveness, *clock) != WaitStatus::live)
        return false;
    auto flag = claim_host_call_flag(std::move(flags), HostCallFlag::retireDrain);
    if (!flag)
        return false;
    auto [sender, receiver] = new_delivery_channel<V>();
    spawn_host_task(executor,
        LazyFactoryFuture<V>(deadline, stop.receiver(), liveness, std::move(factory), std::move(drain), std::move(sender),
            std::move(*flag), clock));
    framework::spawn_detached(executor,
        delivery_select_future<V>(std::move(stop), std::move(stop_receiver), std::move(liveness), deadline,
            std::move(receiver), std::move(clock), tick, std::move(on_value)));
    return true;
}

// Starts a retire drain owed to `flags` (see HostCallFlags::owe): a drain with no
// time to wait is dropped, one that finds the drain byte held is busy.
template <class V>
DrainStart start_owed_retire_drain(asio::any_io_executor executor, std::shared_ptr<HostCallFlags> flags,
    std::chrono::nanoseconds timeout, HostFactory<V> factory, std::optional<DrainCallback<V>> drain,
    std::optional<DrainCallback<V>> on_value, ClockHandle clock, std::chrono::nanoseconds tick)
{
    if (timeout <= std::chrono::nanoseconds::zero())
        return DrainStart::dropped;
    return spawn_retire_drain<V>(std::move(executor), std::move(flags), timeout, std::move(factory), std::move(drain),
               std::move(on_value), std::move(clock), tick)
        ? DrainStart::started
        : DrainStart::busy;
}

} // namespace core::mobile_wait
