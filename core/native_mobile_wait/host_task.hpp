#pragma once

// The host side of a wait: a task that starts the host call only while the wait is
// live and sends what comes of it to the waiting side.

#include "core/native_mobile_wait/delivery_channel.hpp"
#include "core/native_mobile_wait/host_call_flags.hpp"
#include "core/native_mobile_wait/wait_status.hpp"
#include "framework/fatal.hpp"
#include "framework/runtime.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string_view>
#include <utility>

namespace core::mobile_wait {

namespace fault {
inline constexpr std::string_view factory_runs_once = "factory runs once";
inline constexpr std::string_view first_poll_created_future = "first poll created future";
} // namespace fault

// Starts the host call and returns its pending answer. The callable must outlive the
// awaitable it returns (the host task keeps it until the answer is in).
template <class V>
using HostFactory = std::move_only_function<asio::awaitable<V>()>;

template <class V>
using DrainCallback = std::move_only_function<void(V)>;

template <class V>
class LazyFactoryFuture {
public:
    LazyFactoryFuture(Deadline deadline, StopReceiver stop, LivenessCallback liveness, HostFactory<V> factory,
        std::optional<DrainCallback<V>> drain, DeliverySender<V> sender, ClaimedFlag flag, ClockHandle clock)
        : m_deadline(deadline)
        , m_stop(std::move(stop))
        , m_liveness(std::move(liveness))
        , m_factory(std::move(factory))
        , m_drain(std::move(drain))
        , m_sender(std::move(sender))
        , m_flag(std::move(flag))
        , m_clock(std::move(clock))
    {
    }
    LazyFactoryFuture(LazyFactoryFuture&&) = default;

    static asio::awaitable<void> run(LazyFactoryFuture self)
    {
        std::optional<V> value;
        auto status = WaitStatus::live;
        if (!self.m_call) {
            status = self.check();
            if (status == WaitStatus::live) {
                auto call = self.take_factory();
                status = self.check();
                if (status == WaitStatus::live)
                    self.m_call.emplace(std::move(call));
                // Not live: the factory ends here without being called.
            }
        }
        if (status == WaitStatus::live) {
            if (!self.m_call)
                framework::fatal(fault::first_poll_created_future);
            value.emplace(co_await (*self.m_call)());
        }

        // The broker's flag is free again before anything is sent.
        self.m_call.reset();
        self.m_factory.reset();
        self.m_flag.release();

        auto sender = std::move(*self.m_sender);
        self.m_sender.reset();
        if (!value) {
            (void)std::move(sender).send(Ended { status });
            co_return;
        }
        DeliverySlot<V> slot(std::move(*value), std::move(self.m_drain));
        if (self.check() != WaitStatus::live)
            co_return; // the slot drains as it goes out of scope
        // If the waiter is gone the message comes back and its slot drains here.
        (void)std::move(sender).send(Delivered<V> { std::move(slot) });
    }

private:
    WaitStatus check() const { return wait_state_check(m_stop, m_deadline, m_liveness, *m_clock); }

    HostFactory<V> take_factory()
    {
        if (!m_factory)
            framework::fatal(fault::factory_runs_once);
        auto factory = std::move(*m_factory);
        m_factory.reset();
        return factory;
    }

    Deadline m_deadline;
    StopReceiver m_stop;
    LivenessCallback m_liveness;
    std::optional<HostFactory<V>> m_factory;
    std::optional<HostFactory<V>> m_call; // the created host call, not yet or being run
    std::optional<DrainCallback<V>> m_drain;
    std::optional<DeliverySender<V>> m_sender;
    ClaimedFlag m_flag;
    ClockHandle m_clock;
};

template <class V>
void spawn_host_task(asio::any_io_executor executor, LazyFactoryFuture<V> task)
{
    framework::spawn_detached(std::move(executor), LazyFactoryFuture<V>::run(std::move(task)));
}

} // namespace core::mobile_wait
