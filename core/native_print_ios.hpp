#pragma once

#include "core/native_mobile_wait/deadline.hpp"
#include "core/native_mobile_wait/host_call_flags.hpp"
#include "core/native_mobile_wait/host_clock.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

namespace core {

// The native print party. Nothing on this platform provides one.
class PrintHost {
public:
    virtual ~PrintHost() = default;
};

// A print hand-off operation: its key and deadline.
struct PrintHandOffOperation {
    std::string operation_id;
    std::string generation;
    Deadline deadline {};
};

// The print hand-off broker, managed as a shared object. The enabling bytes keep it
// from ever reaching a host here: the first is 1, the second 0.
struct NativeIOSPrintBroker {
    std::mutex operation_lock;
    std::shared_ptr<PrintHandOffOperation> current;
    std::shared_ptr<MonotonicClock> clock = new_no_monotonic_clock();
    std::mutex host_lock;
    std::shared_ptr<PrintHost> host;
    std::shared_ptr<HostCallFlags> host_call_flag = new_host_call_flag();
    std::atomic<std::uint8_t> begin_busy { 0 };
    std::uint8_t printing_enabled = 1;
    std::uint8_t host_bridge_enabled = 0;
};

} // namespace core
