#pragma once

#include "core/native_mobile_wait/host_call_flags.hpp"
#include "core/native_mobile_wait/host_clock.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace core {

// The data-less service the Android scope talks through: its first operation
// answers 0 and its second does nothing.
class AndroidScopeService {
public:
    std::uint64_t first() const { return 0; }
    void second() const {}
};

// A native wait the scope has handed out and not yet collected.
struct PendingScopeWait {
    std::optional<std::string> operation_id;
};

struct AndroidScope {
    std::shared_ptr<MonotonicClock> clock = new_no_monotonic_clock();
    AndroidScopeService service;
    std::shared_ptr<HostCallFlags> host_call_flag = new_host_call_flag();
    std::mutex pending_lock;
    PendingScopeWait pending_discovery;
    PendingScopeWait pending_probe;
    std::atomic<bool> closing { false };
};

} // namespace core
