#pragma once

#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace platform {

// A reading of the monotonic clock. Seconds are compared first, then nanoseconds,
// which stay below one second.
struct Instant {
    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;

    friend constexpr auto operator<=>(Instant const&, Instant const&) = default;

    static constexpr std::uint32_t nanoseconds_per_second = 1'000'000'000;

    static constexpr Instant from_nanoseconds(std::uint64_t total)
    {
        return Instant { total / nanoseconds_per_second,
            static_cast<std::uint32_t>(total % nanoseconds_per_second) };
    }

    // Saturates at the largest reading instead of wrapping, so that a huge duration
    // gives a deadline that never passes rather than one that already has.
    constexpr Instant plus(std::chrono::nanoseconds duration) const
    {
        auto const add = duration.count() <= 0 ? std::uint64_t { 0 } : static_cast<std::uint64_t>(duration.count());
        auto const add_seconds = add / nanoseconds_per_second;
        auto nanos = static_cast<std::uint64_t>(nanoseconds) + add % nanoseconds_per_second;
        auto carry = nanos / nanoseconds_per_second;
        nanos %= nanoseconds_per_second;
        constexpr auto max = UINT64_MAX;
        if (add_seconds > max - seconds || carry > max - seconds - add_seconds)
            return Instant { max, nanoseconds_per_second - 1 };
        return Instant { seconds + add_seconds + carry, static_cast<std::uint32_t>(nanos) };
    }

    // The time from `earlier` to this reading; zero when `earlier` is not before it.
    constexpr std::chrono::nanoseconds since(Instant earlier) const
    {
        if (*this <= earlier)
            return std::chrono::nanoseconds { 0 };
        auto const diff_seconds = seconds - earlier.seconds;
        std::int64_t const diff_nanos = static_cast<std::int64_t>(nanoseconds) - static_cast<std::int64_t>(earlier.nanoseconds);
        constexpr std::uint64_t cap = INT64_MAX / nanoseconds_per_second - 1;
        if (diff_seconds > cap)
            return std::chrono::nanoseconds::max();
        return std::chrono::nanoseconds { static_cast<std::int64_t>(diff_seconds) * nanoseconds_per_second + diff_nanos };
    }
};

// The process's monotonic clock, an interface so that tests can drive time by hand.
// A waiter learns when a reading is reached in one of two ways: a clock that runs by
// itself answers the steady_clock time of that reading, for a timer; a clock moved
// by hand answers none and instead calls its move listeners after every move.
class MonotonicClock {
public:
    virtual ~MonotonicClock() = default;
    Instant now() const { return now_impl(); }

    // When this clock will read `reading`, in steady_clock time; max() when only a
    // move can bring it there.
    std::chrono::steady_clock::time_point steady_time_of(Instant reading) const { return steady_time_of_impl(reading); }

    // Calls `moved` after every move of a clock moved by hand, on the moving thread,
    // until the answered id is removed; `moved` must not touch the clock. After
    // `remove_move_listener` returns, the listener is neither running nor going to run.
    std::uint64_t add_move_listener(std::function<void()> moved) const { return add_move_listener_impl(std::move(moved)); }
    void remove_move_listener(std::uint64_t id) const { remove_move_listener_impl(id); }

protected:
    virtual Instant now_impl() const = 0;
    virtual std::chrono::steady_clock::time_point steady_time_of_impl(Instant reading) const = 0;
    virtual std::uint64_t add_move_listener_impl(std::function<void()>) const { return 0; }
    virtual void remove_move_listener_impl(std::uint64_t) const { }
};

// std::chrono::steady_clock, counted from its own epoch.
class SteadyMonotonicClock final : public MonotonicClock {
protected:
    Instant now_impl() const override;
    std::chrono::steady_clock::time_point steady_time_of_impl(Instant reading) const override;
};

// A clock that moves only when told; safe to read and move from any thread. Every
// move wakes the waits that read it.
class FakeMonotonicClock final : public MonotonicClock {
public:
    explicit FakeMonotonicClock(Instant start = Instant { 1000, 0 })
        : m_nanoseconds(start.seconds * Instant::nanoseconds_per_second + start.nanoseconds)
    {
    }

    void set(Instant reading)
    {
        m_nanoseconds.store(reading.seconds * Instant::nanoseconds_per_second + reading.nanoseconds);
        tell_listeners();
    }
    void advance(std::chrono::nanoseconds duration)
    {
        m_nanoseconds.fetch_add(static_cast<std::uint64_t>(duration.count()));
        tell_listeners();
    }

protected:
    Instant now_impl() const override { return Instant::from_nanoseconds(m_nanoseconds.load()); }
    std::chrono::steady_clock::time_point steady_time_of_impl(Instant) const override
    {
        return std::chrono::steady_clock::time_point::max();
    }
    std::uint64_t add_move_listener_impl(std::function<void()> moved) const override;
    void remove_move_listener_impl(std::uint64_t id) const override;

private:
    void tell_listeners();

    std::atomic<std::uint64_t> m_nanoseconds;
    // Listeners run under this mutex, so that removing one waits for it to finish.
    mutable std::mutex m_listeners_mutex;
    mutable std::uint64_t m_next_listener = 1;
    mutable std::vector<std::pair<std::uint64_t, std::function<void()>>> m_listeners;
};

// The one steady clock of the process, shared by everything that has no clock of its own.
std::shared_ptr<MonotonicClock const> const& system_monotonic_clock();

} // namespace platform
