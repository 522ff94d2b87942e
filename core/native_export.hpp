#pragma once

#include "core/native_mobile_wait/deadline.hpp"
#include "core/native_mobile_wait/host_call_flags.hpp"
#include "core/native_mobile_wait/host_clock.hpp"

#include <memory>
#include <mutex>

namespace core {

// The native export and share party. Nothing on this platform provides one.
class ExportHost {
public:
    virtual ~ExportHost() = default;
};

struct ExportOperation {
    std::string operation_id;
    std::string generation;
    Deadline deadline {};
};

// The export and share broker, managed as a shared object. Export needs the
// export-enabled byte 1 and a platform byte other than 2; share needs the
// share-enabled byte 1 and platform 0, so both refuse here.
struct NativeExportBroker {
    std::mutex operation_lock;
    std::shared_ptr<ExportOperation> current;
    std::shared_ptr<MonotonicClock> clock = new_no_monotonic_clock();
    std::mutex host_lock;
    std::shared_ptr<ExportHost> host;
    std::shared_ptr<HostCallFlags> host_call_flag = new_host_call_flag();
    std::uint8_t platform = 2;
    std::uint8_t export_enabled = 0;
    std::uint8_t share_enabled = 0;
};

} // namespace core
