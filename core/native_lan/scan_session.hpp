#pragma once

// A scan session as the scan bridge and the LAN scopes share it: the scopes may learn
// late that a job reached the scanner and must be able to say so on the session.

#include "core/native_mobile_wait/deadline.hpp"
#include "core/native_mobile_wait/liveness.hpp"
#include "framework/poisonable_mutex.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace core::lan {

enum class ScanPhase : std::uint8_t {
    newScan = 0,
    preparing = 1,
    prepared = 2,
    revalidating = 3,
    posting = 4,
    reading = 5,
    completed = 6,
    cancelled = 7,
    failed = 8,
    unknown = 9,
};

std::string_view scan_phase_text(ScanPhase phase);

inline bool is_final_scan_phase(ScanPhase phase)
{
    return phase == ScanPhase::completed || phase == ScanPhase::failed || phase == ScanPhase::unknown;
}

// Set once a job may have reached the scanner; shared by the session, its status
// entry and the scopes that carry its job, so that a late setting is seen by all.
using JobStartedFlag = std::shared_ptr<std::atomic<bool>>;

struct ScanSession {
    ScanSession(std::string operation_id, std::string generation, mobile_wait::Deadline deadline, mobile_wait::LivenessCallback liveness)
        : operation_id(std::move(operation_id))
        , generation(std::move(generation))
        , deadline(deadline)
        , liveness(std::move(liveness))
    {
    }

    std::string const operation_id;
    std::string const generation;
    mobile_wait::Deadline const deadline;
    // True while the party that runs the scan still holds the session.
    mobile_wait::LivenessCallback const liveness;
    std::atomic<bool> closed { false };
    framework::PoisonableMutex<ScanPhase> phase { ScanPhase::newScan };
    JobStartedFlag const job_may_have_started = std::make_shared<std::atomic<bool>>(false);
};

struct ScanReceipt {
    std::string operation_id;
    std::string generation;
    ScanPhase phase = ScanPhase::unknown;
    bool job_may_have_started = true;

    friend bool operator==(ScanReceipt const&, ScanReceipt const&) = default;
};

// Not closed, still held by its party, and strictly before its deadline.
bool scan_session_is_live(ScanSession const& session, platform::Instant now);

// Sets the closed flag; an open phase becomes "unknown" when a job may have started,
// else "cancelled". A poisoned phase lock leaves the phase as it is.
void close_scan_session(ScanSession& session);

// Closes the session first when it is no longer live.
ScanReceipt scan_session_status(ScanSession& session, platform::Instant now);

// A party result said that a job may have started: the session closes, and its phase
// becomes "unknown" unless it had completed or already knew.
void record_job_may_have_started(ScanSession& session);

} // namespace core::lan
