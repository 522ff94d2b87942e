#pragma once

// What every hand-off broker (print hand-off, export and share, photos and camera,
// the LAN and scan scopes) is built on: its state under a poisonable mutex, its
// optional host under a lock of its own, its host-call flags and the services it
// uses. A broker is `HandoffBroker<State, Host>` or holds one; it lives in a
// shared block so that expiry tasks and liveness callbacks can hold it weakly.
//
// Lock order: an operation's state lock may be held while `state()` is taken,
// never the reverse.

#include "core/native_mobile_wait/deadline.hpp"
#include "core/native_mobile_wait/host_call_flags.hpp"
#include "core/native_mobile_wait/host_clock.hpp"
#include "core/native_mobile_wait/wait_timings.hpp"
#include "framework/poisonable_mutex.hpp"
#include "platform/random.hpp"

#include <asio/any_io_executor.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <utility>

namespace core::handoff {

// The services of a hand-off broker; the defaults are the start-up values.
struct HandoffServices {
    // The program's monotonic clock: operation deadlines and the waits.
    mobile_wait::ClockHandle clock = platform::system_monotonic_clock();
    // The host's monotonic clock: the deadline sent to the host.
    std::shared_ptr<mobile_wait::MonotonicClock> host_clock = mobile_wait::new_no_monotonic_clock();
    // Generations and tickets; none means the system source.
    std::shared_ptr<platform::RandomSource> random;
    mobile_wait::WaitTimings timings;
    // Where host tasks, drains and expiry tasks run; none means the executor of
    // the command task that starts them (the application's runtime).
    std::optional<asio::any_io_executor> executor;

    platform::RandomSource& random_source() const { return random ? *random : platform::system_random_source(); }
    asio::any_io_executor executor_or(asio::any_io_executor running) const { return executor.value_or(std::move(running)); }
};

template <class State, class Host>
class HandoffBroker {
public:
    explicit HandoffBroker(HandoffServices services = {}, State state = {})
        : m_services(std::move(services))
        , m_state(std::move(state))
    {
    }
    HandoffBroker(HandoffBroker const&) = delete;
    HandoffBroker& operator=(HandoffBroker const&) = delete;

    framework::PoisonableMutex<State>& state() { return m_state; }
    // No host until one registers; nothing on this platform does.
    framework::PoisonableMutex<std::shared_ptr<Host>>& host() { return m_host; }
    std::shared_ptr<mobile_wait::HostCallFlags> const& host_call_flags() const { return m_flags; }
    HandoffServices const& services() const { return m_services; }

    // A new reference to the registered host, taken under the host lock and
    // released before the caller uses it; none when no host is registered.
    std::expected<std::shared_ptr<Host>, framework::Poisoned> current_host()
    {
        auto locked = m_host.lock();
        if (!locked)
            return std::unexpected(locked.error());
        return **locked;
    }

private:
    HandoffServices m_services;
    framework::PoisonableMutex<State> m_state;
    framework::PoisonableMutex<std::shared_ptr<Host>> m_host;
    std::shared_ptr<mobile_wait::HostCallFlags> m_flags = mobile_wait::new_host_call_flag();
};

} // namespace core::handoff
