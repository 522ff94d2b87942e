#pragma once

// The export and share broker: the one current export or share operation of the
// application, its phase, its recorded host key, its prepared content, its ticket
// and its metadata, and the ending of an operation. Share commands run on this
// broker too; an operation's family is fixed at its begin.

#include "core/handoff/broker.hpp"
#include "core/native_export/export_host.hpp"
#include "core/native_export/export_records.hpp"
#include "core/native_mobile_wait/deadline.hpp"
#include "core/native_mobile_wait/host_call_flags.hpp"
#include "core/native_mobile_wait/stop_signal.hpp"
#include "core/native_mobile_wait/uuid.hpp"
#include "framework/poisonable_mutex.hpp"

#include <asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace core::exporting {

enum class ExportFamily : std::uint8_t {
    exporting = 0,
    sharing = 1,
};

// What a host may do on this platform, fixed at start-up.
enum class ExportPlatform : std::uint8_t {
    pdfAndCsv = 0, // PDF and CSV export, and share
    csvOnly = 1,   // CSV export, no share
    neither = 2,   // neither export nor share
};

// What an operation knows, under its state lock.
struct ExportOperationState {
    std::optional<std::string> ticket;
    std::uint64_t expected_byte_length = 0;
    std::optional<std::string> expected_digest;
    std::optional<ExportMetadata> metadata;
    bool claimed = false;
    bool may_have = false; // the document may have left the device; never cleared
    bool document_known = true;
    ExportPhase phase = ExportPhase::reserved;
};

// A ticket works once: in phase prepared, before any claim, and only the stored one.
bool ticket_claimable(ExportOperationState const& state, std::string_view ticket);
// Claims it: from here the document may have left. False, changing nothing, when
// the ticket is not claimable.
bool claim_ticket(ExportOperationState& state, std::string_view ticket);

// One export or share operation, shared by the broker, the commands working on it
// and the tasks working for it. Its generation lives only in the recorded key.
class ExportOperation : public std::enable_shared_from_this<ExportOperation> {
public:
    ExportOperation(mobile_wait::Deadline deadline, mobile_wait::StopSender stop, mobile_wait::Uuid operation_id, std::uint64_t monotonic_deadline,
        ExportDocument document, ExportFamily family, asio::any_io_executor executor);

    mobile_wait::Deadline const deadline;
    mobile_wait::Uuid const operation_id;
    std::uint64_t const monotonic_deadline;
    ExportDocument const document;
    ExportFamily const family;
    // Where the operation's expiry task, host tasks and retire drain run.
    asio::any_io_executor const executor;

    framework::PoisonableMutex<ExportOperationState> state;
    // The host's key, recorded from its first matching answer and never replaced.
    framework::PoisonableMutex<std::optional<handoff::WireKey>> key;

    std::atomic<bool> open { true };
    mobile_wait::FlagByte busy { 0 };
    // Set once by the retire drain, so that an operation tells its host at most once.
    std::atomic<bool> drain_started { false };

    void send_stop() { m_stop.stop(); }
    mobile_wait::StopReceiver stop_receiver() const { return m_stop.receiver(); }

private:
    mobile_wait::StopSender m_stop;
};

using ExportOperationHandle = std::shared_ptr<ExportOperation>;

// The bytes are fixed at start-up; this platform keeps the defaults.
struct ExportBrokerSettings {
    ExportPlatform platform = ExportPlatform::neither;
    std::uint8_t export_enabled = 0;
    std::uint8_t share_enabled = 0;
};

class NativeExportBroker : public handoff::HandoffBroker<ExportOperationHandle, ExportHost>,
                           public std::enable_shared_from_this<NativeExportBroker> {
public:
    explicit NativeExportBroker(ExportBrokerSettings settings = {}, handoff::HandoffServices services = {});

    ExportPlatform const platform;
    std::uint8_t const export_enabled;
    std::uint8_t const share_enabled;
};

using ExportBrokerHandle = std::shared_ptr<NativeExportBroker>;

// ---------------------------------------------------------------------------
// Host gates

std::expected<std::shared_ptr<ExportHost>, ExportError> export_host(NativeExportBroker& broker);
// The family's host: unsupported while the family is off or the platform lacks it,
// then export_host's answer.
std::expected<std::shared_ptr<ExportHost>, ExportError> family_host_or_unsupported(NativeExportBroker& broker,
    ExportFamily family);

// ---------------------------------------------------------------------------
// Operations

// Reserves the broker's one operation for 180 s and starts its expiry task on
// `executor`. Busy while an open operation is within its deadline or a host call
// is in flight; a dead operation is replaced and retired as expired.
std::expected<ExportOperationHandle, ExportError> begin_export_operation(ExportBrokerHandle const& broker,
    asio::any_io_executor executor, mobile_wait::Uuid operation_id, ExportDocument document, ExportFamily family);

bool export_operation_is_current(NativeExportBroker& broker, ExportOperation const& operation);
// False while the operation is current; past its time it is retired as expired,
// unless it already was.
bool retire_if_expired(NativeExportBroker& broker, ExportOperation& operation);
std::expected<void, ExportError> check_share_operation_live(NativeExportBroker& broker, ExportOperation const& operation);

std::expected<handoff::WireKey, ExportError> recorded_export_key(ExportOperation& operation);
// Records the key unless one is already recorded. False when the key lock is unusable.
bool record_export_key(ExportOperation& operation, handoff::WireKey const& key);

// The one way an operation ends: no longer open and its waits stopped. Its phase
// is the caller's.
void end_operation(ExportOperation& operation);
// Ends the operation, makes an open phase final (unknown when the document may have
// left the device) and tells the host once. A final phase stays.
void retire_operation(NativeExportBroker& broker, ExportOperation& operation, ExportPhase final_phase);
// Tells the host that the operation ended, with the recorded key, at most once per
// operation; while another drain of the broker runs, once that drain has let go.
// The answer is awaited 5 s.
void spawn_retire_waits(NativeExportBroker& broker, ExportOperation& operation);

// ---------------------------------------------------------------------------
// Errors with the operation's marks

void apply_operation_may_have(ExportOperation& operation, ExportError& error);
ExportError with_operation_may_have(ExportOperation& operation, ExportError error);
// The share error of `error`; with an operation, its key and its may-have flag.
ShareError to_share_error(ExportError error, ExportOperation* operation);
// A share step's failure retires by its code (busy leaves the operation as it is).
void retire_after_share_failure(NativeExportBroker& broker, ExportOperation& operation, ExportError& error);

} // namespace core::exporting
