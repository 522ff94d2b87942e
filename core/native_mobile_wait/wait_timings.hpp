#pragma once

#include <chrono>

namespace core::mobile_wait {

// The production figures of the waits; tests pass shorter ones. `tick` is the one
// period at which a waiting side re-checks what nothing announces (its liveness).
struct WaitTimings {
    std::chrono::nanoseconds tick = std::chrono::milliseconds(5);
    std::chrono::nanoseconds probe = std::chrono::seconds(3);
    std::chrono::nanoseconds wait_task = std::chrono::seconds(12);
    std::chrono::nanoseconds retire_drain = std::chrono::seconds(5);
    std::chrono::nanoseconds scope_teardown = std::chrono::milliseconds(500);
};

} // namespace core::mobile_wait
