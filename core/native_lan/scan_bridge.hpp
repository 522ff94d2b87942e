#pragma once

// The scan bridge: one scan session at a time on a device found through LAN
// discovery, the statuses of retired sessions, and the seven scan commands.

#include "core/native_lan/native_lan.hpp"
#include "core/native_lan/scan_session.hpp"
#include "framework/command.hpp"
#include "framework/oneshot.hpp"
#include "framework/poisonable_mutex.hpp"

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core::lan {

enum class ScanErrorCode : std::uint8_t {
    UNSUPPORTED = 0,
    INVALID_OPERATION = 1,
    INVALID_ENDPOINT = 2,
    INVALID_CAPABILITIES = 3,
    UNSUPPORTED_PROFILE = 4,
    INVALID_DPI = 5,
    INVALID_IMAGE = 6,
    INVALID_RESPONSE = 7,
    RESPONSE_TOO_LARGE = 8,
    CAPABILITIES_CHANGED = 9,
    CANCELLED = 10,
    TIMEOUT = 11,
    TRANSPORT = 12,
    UNKNOWN = 13,
    BUSY = 14,
};

std::string_view scan_error_word(ScanErrorCode code);

struct ScanError {
    ScanErrorCode code = ScanErrorCode::INVALID_OPERATION;
    bool job_may_have_started = false;

    friend bool operator==(ScanError const&, ScanError const&) = default;
};

// {"code", "jobMayHaveStarted"}.
std::string encode_scan_error(ScanError const& error);
// {"operationId", "generation", "status", "jobMayHaveStarted"}.
std::string encode_scan_receipt(ScanReceipt const& receipt);

// The answer of a successful read; "mimeType" is always "image/jpeg".
struct ImageBytes {
    std::string operation_id;
    std::string generation;
    std::string result_ticket;
    std::string sha256;
    std::uint64_t byte_length = 0;
    std::string base64;
};

std::string encode_image_bytes(ImageBytes const& image);

// The one JPEG a session produced, readable once under its ticket.
struct ScanResult {
    std::string ticket;
    std::vector<std::uint8_t> bytes;
    std::string sha256;
};

// The broker's record of its current session.
struct CurrentScanSession {
    std::shared_ptr<ScanSession> session;
    // The discovery session the device came from, for its scopes.
    std::shared_ptr<DiscoverySession> discovery;
    mobile_wait::Deadline deadline;
    std::optional<ScanResult> result;
    bool result_taken = false;
    // The party's answer to the step in hand, awaited by the command that handed the
    // step over; retiring the session closes it, which wakes that command.
    std::optional<framework::oneshot::Sender<ScopeDelivery>> pending;
};

// The status of a retired session, with its shared flag so that a job reported
// after retirement is still seen.
struct RecentScanStatus {
    ScanReceipt status;
    JobStartedFlag job_may_have_started;
};

inline constexpr std::size_t recent_scan_statuses_kept = 128;

struct ScanBrokerState {
    std::optional<CurrentScanSession> current;
    std::deque<RecentScanStatus> recent; // oldest first
};

// Managed state, held as a shared object.
class NativeScanBroker {
public:
    explicit NativeScanBroker(mobile_wait::ClockHandle clock = platform::system_monotonic_clock())
        : m_clock(std::move(clock))
    {
    }

    framework::PoisonableMutex<ScanBrokerState>& state() { return m_state; }
    platform::Instant now() const { return m_clock->now(); }

private:
    mobile_wait::ClockHandle const m_clock;
    framework::PoisonableMutex<ScanBrokerState> m_state;
};

// The broker's state under its lock, with the scope retirements that its changes
// owe; those start only after the lock is released.
class LockedScanBroker {
public:
    explicit LockedScanBroker(NativeScanBroker& broker, framework::PoisonableMutex<ScanBrokerState>::Guard guard)
        : m_broker(broker)
        , m_guard(std::move(guard))
    {
    }
    LockedScanBroker(LockedScanBroker&&) = default;
    ~LockedScanBroker() { unlock(); }

    ScanBrokerState& operator*() const { return *m_guard; }
    ScanBrokerState* operator->() const { return &*m_guard; }
    platform::Instant now() const { return m_broker.now(); }

    void retire_scopes_after_unlock(std::shared_ptr<DiscoverySession> discovery);
    void unlock();

private:
    NativeScanBroker& m_broker;
    std::vector<std::shared_ptr<DiscoverySession>> m_owed_retirements;
    framework::PoisonableMutex<ScanBrokerState>::Guard m_guard;
};

// A poisoned lock answers {"INVALID_OPERATION", false}.
// How the scan broker is managed, as every shared broker: by its handle.
using ScanBrokerHandle = std::shared_ptr<NativeScanBroker>;

std::expected<LockedScanBroker, ScanError> lock_scan_broker(NativeScanBroker& broker);

// Only for the current session: takes it out, closes it, owes its scopes'
// retirement and keeps its final status in `recent`.
void retire_scan_session(LockedScanBroker& locked, std::shared_ptr<ScanSession> const& session);
void expire_scan_session_if_due(LockedScanBroker& locked);
// Canonical ids only; an unknown pair is "unknown" with jobMayHaveStarted true.
std::expected<ScanReceipt, ScanError> find_scan_session(
    LockedScanBroker& locked, std::string_view operation_id, std::string_view generation);

// The seven commands. Each returns its answer; the task ones take the whole call.
framework::Answer native_scan_capabilities(framework::Invoke& call);
framework::Answer native_scan_begin(framework::Invoke& call);
asio::awaitable<framework::Answer> native_scan_prepare(framework::Invoke& call);
asio::awaitable<framework::Answer> native_scan_commit(framework::Invoke& call);
framework::Answer native_scan_read_result(framework::Invoke& call);
framework::Answer native_scan_status(framework::Invoke& call);
framework::Answer native_scan_cancel(framework::Invoke& call);

// The family's rows of the program's command table.
inline constexpr std::array<framework::CommandRow, 7> native_scan_commands { {
    { "native_scan_capabilities", &native_scan_capabilities },
    { "native_scan_begin", &native_scan_begin },
    { "native_scan_prepare", &native_scan_prepare },
    { "native_scan_commit", &native_scan_commit },
    { "native_scan_read_result", &native_scan_read_result },
    { "native_scan_status", &native_scan_status },
    { "native_scan_cancel", &native_scan_cancel },
} };

} // namespace core::lan
