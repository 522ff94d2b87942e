#include "platform/monotonic_clock.hpp"

namespace platform {

Instant SteadyMonotonicClock::now_impl() const
{
    auto const ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    return Instant::from_nanoseconds(ticks < 0 ? 0 : static_cast<std::uint64_t>(ticks));
}

std::chrono::steady_clock::time_point SteadyMonotonicClock::steady_time_of_impl(Instant reading) const
{
    using Ticks = std::chrono::steady_clock::duration;
    // Readings beyond what a steady_clock time can hold are never reached.
    constexpr auto last_second = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(Ticks::max()).count() - 1);
    if (reading.seconds > last_second)
        return std::chrono::steady_clock::time_point::max();
    auto const since_epoch = std::chrono::seconds(reading.seconds) + std::chrono::nanoseconds(reading.nanoseconds);
    return std::chrono::steady_clock::time_point(std::chrono::duration_cast<Ticks>(since_epoch));
}

std::uint64_t FakeMonotonicClock::add_move_listener_impl(std::function<void()> moved) const
{
    std::lock_guard lock(m_listeners_mutex);
    auto const id = m_next_listener++;
    m_listeners.emplace_back(id, std::move(moved));
    return id;
}

void FakeMonotonicClock::remove_move_listener_impl(std::uint64_t id) const
{
    std::lock_guard lock(m_listeners_mutex);
    std::erase_if(m_listeners, [id](auto const& entry) { return entry.first == id; });
}

void FakeMonotonicClock::tell_listeners()
{
    std::lock_guard lock(m_listeners_mutex);
    for (auto& [id, moved] : m_listeners)
        moved();
}

std::shared_ptr<MonotonicClock const> const& system_monotonic_clock()
{
    static std::shared_ptr<MonotonicClock const> const clock = std::make_shared<SteadyMonotonicClock>();
    return clock;
}

} // namespace platform
