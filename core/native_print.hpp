#pragma once

#include "core/native_mobile_wait/deadline.hpp"
#include "core/native_mobile_wait/stop_signal.hpp"
#include "framework/poisonable_mutex.hpp"

#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace core {

enum class PrintSubmissionPhase : std::uint8_t { NotSubmitted, MayHaveSubmitted };

// A desktop print session. No command creates one on this platform.
struct PrintSession {
    std::string operation_id;
    Deadline deadline {};
    std::shared_ptr<std::atomic<bool>> cancelled;
    StopSender stop;
    PrintSubmissionPhase phase = PrintSubmissionPhase::NotSubmitted;
};

struct RecentPrintOperation {
    std::string operation_id;
    bool may_have_submitted = false;
};

struct PrintBrokerState {
    std::deque<RecentPrintOperation> recent; // oldest first
    std::optional<PrintSession> current;
};

// The desktop print broker, managed as a value.
struct NativePrintBroker {
    framework::PoisonableMutex<PrintBrokerState> state;
};

} // namespace core
