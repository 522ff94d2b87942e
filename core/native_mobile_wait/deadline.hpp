#pragma once

// Deadlines: readings of the program's monotonic clock.

#include "platform/monotonic_clock.hpp"

#include <chrono>
#include <memory>

namespace core::mobile_wait {

using Deadline = platform::Instant;
using ClockHandle = std::shared_ptr<platform::MonotonicClock const>;

inline Deadline deadline_after(platform::MonotonicClock const& clock, std::chrono::nanoseconds duration)
{
    return clock.now().plus(duration);
}

// A deadline has passed when the reading is at or after it.
inline bool deadline_has_passed(Deadline deadline, platform::Instant now) { return now >= deadline; }
inline bool deadline_has_passed(Deadline deadline, platform::MonotonicClock const& clock)
{
    return deadline_has_passed(deadline, clock.now());
}

inline Deadline earlier_deadline(Deadline a, Deadline b) { return a < b ? a : b; }

// The earlier of now + `limit` and `outer`.
inline Deadline bounded_deadline(platform::MonotonicClock const& clock, std::chrono::nanoseconds limit, Deadline outer)
{
    return earlier_deadline(deadline_after(clock, limit), outer);
}

} // namespace core::mobile_wait
