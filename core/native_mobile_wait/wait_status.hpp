#pragma once

// How a wait stands or ended, and the check that every wait makes before and while
// it waits.

#include "core/native_mobile_wait/deadline.hpp"
#include "core/native_mobile_wait/liveness.hpp"
#include "core/native_mobile_wait/stop_signal.hpp"

#include <cstdint>
#include <expected>

namespace core::mobile_wait {

enum class WaitStatus : std::uint8_t {
    live = 255,
    busy = 0,
    stopped = 1,
    expired = 2,
    closed = 3,
};

// Live, Stopped or Expired. Stop and deadline are tested before and after the
// callback, which may wait for a broker lock; what happens meanwhile wins.
WaitStatus wait_state_check(StopReceiver const& stop, Deadline deadline, LivenessCallback const& liveness,
    platform::MonotonicClock const& clock = *platform::system_monotonic_clock());

template <class V>
using WaitOutcome = std::expected<V, WaitStatus>;

} // namespace core::mobile_wait
