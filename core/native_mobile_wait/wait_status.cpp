#include "core/native_mobile_wait/wait_status.hpp"

namespace core {

WaitStatus wait_state_check(StopReceiver const& stop, Deadline deadline, LivenessCallback const& liveness,
    platform::MonotonicClock const& clock)
{
    if (stop_requested(stop))
        return WaitStatus::Stopped;
    if (deadline_has_passed(deadline, clock))
        return WaitStatus::Expired;
    bool const live = liveness();
    if (stop_requested(stop))
        return WaitStatus::Stopped;
    if (deadline_has_passed(deadline, clock))
        return WaitStatus::Expired;
    return live ? WaitStatus::Live : WaitStatus::Stopped;
}

} // namespace core
