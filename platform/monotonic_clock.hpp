#pragma once

#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <memory>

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
class MonotonicClock {
public:
    virtual ~MonotonicClock() = default;
    Instant now() const { return now_impl(); }

protected:
    virtual Instant now_impl() const = 0;
};

// std::chrono::steady_clock, counted from its own epoch.
class SteadyMonotonicClock final : public MonotonicClock {
protected:
    Instant now_impl() const override;
};

// A clock that moves only when told; safe to read and move from any thread.
class FakeMonotonicClock final : public MonotonicClock {
public:
    explicit FakeMonotonicClock(Instant start = Instant { 1000, 0 })
        : m_nanoseconds(start.seconds * Instant::nanoseconds_per_second + start.nanoseconds)
    {
    }

    void set(Instant reading) { m_nanoseconds.store(reading.seconds * Instant::nanoseconds_per_second + reading.nanoseconds); }
    void advance(std::chrono::nanoseconds duration) { m_nanoseconds.fetch_add(static_cast<std::uint64_t>(duration.count())); }

protected:
    Instant now_impl() const override { return Instant::from_nanoseconds(m_nanoseconds.load()); }

private:
    std::atomic<std::uint64_t> m_nanoseconds;
};

// The one steady clock of the process, shared by everything that has no clock of its own.
std::shared_ptr<MonotonicClock const> const& system_monotonic_clock();

} // namespace platform
