#include "platform/monotonic_clock.hpp"

namespace platform {

Instant SteadyMonotonicClock::now_impl() const
{
    auto const ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    return Instant::from_nanoseconds(ticks < 0 ? 0 : static_cast<std::uint64_t>(ticks));
}

std::shared_ptr<MonotonicClock const> const& system_monotonic_clock()
{
    static std::shared_ptr<MonotonicClock const> const clock = std::make_shared<SteadyMonotonicClock>();
    return clock;
}

} // namespace platform
