/*
 * Answers whether a wait may go on, testing stop before deadline, so a wait both stopped and
 * expired reports stopped.
 */
#include "core/native_mobile_wait/wait_status.hpp"

namespace core::mobile_wait {

WaitStatus wait_state_check(StopReceiver const& stop, Deadline deadline, LivenessCallback const& liveness,
    platform::MonotonicClock const& clock)
{
    if (stop_requested(stop))
        return WaitStatus::stopped;
    if (deadline_has_passed(deadline, clock))
        return WaitStatus::expired;
    bool const live = liveness();
    if (stop_requested(stop))
        return WaitStatus::stopped;
    if (deadline_has_passed(deadline, clock))
        return WaitStatus::expired;
    // A failed liveness callback reads the same as a stop request.
    return live ? WaitStatus::live : WaitStatus::stopped;
}

} // namespace core::mobile_wait
