#pragma once

#include "core/native_lan/android_scope.hpp"

namespace core {

struct IosScope {
    std::shared_ptr<MonotonicClock> clock = new_no_monotonic_clock();
    std::shared_ptr<HostCallFlags> host_call_flag = new_host_call_flag();
    std::mutex pending_lock;
    PendingScopeWait pending;
    std::atomic<bool> closing { false };
};

} // namespace core
