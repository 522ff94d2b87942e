#pragma once

#include "core/native_lan/native_lan.hpp"
#include "core/native_mobile_wait/deadline.hpp"
#include "core/native_mobile_wait/liveness.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace core {

struct ScanResult {
    std::vector<std::uint8_t> bytes;
    std::string sha256;
};

struct ScanSession {
    std::shared_ptr<DiscoveryIdentity const> identity;
    Deadline deadline {};
    bool closed = false;
    LivenessCallback liveness;
    std::string phase;
    std::shared_ptr<std::atomic<bool>> job_may_have_started = std::make_shared<std::atomic<bool>>(false);
    bool result_read = false;
    std::optional<std::string> result_ticket;
    std::optional<ScanResult> result;
};

struct RecentScanStatus {
    std::string operation_id;
    std::string generation;
    std::string status;
    std::shared_ptr<std::atomic<bool>> job_may_have_started;
};

struct ScanBrokerState {
    std::shared_ptr<ScanSession> current;
    std::deque<RecentScanStatus> recent;
};

// The scan broker, managed as a shared object.
struct NativeScanBroker {
    framework::PoisonableMutex<ScanBrokerState> state;
};

} // namespace core
