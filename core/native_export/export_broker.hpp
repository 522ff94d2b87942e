#pragma once

// The export and share broker: the one current export or share operation of the
// application, its phase, its recorded host key, its prepared content, its ticket
// and its metadata, and the retiring of an operation when it ends. Share commands
// run on this broker too; an operation's family is fixed at its begin.

#include "core/handoff/broker.hpp"
#include "core/native_export/export_content.hpp"
#include "core/native_export/export_host.hpp"
#include "core/native_export/export_records.hpp"
#include "core/native_mobile_wait/claimed_flag.hpp"
#include "core/native_mobile_wait/deadline.hpp"
#include "core/native_mobile_wait/host_call_flags.hpp"
#include "core/native_mobile_wait/host_clock.hpp"
#include "core/native_mobile_wait/stop_signal.hpp"
#include "core/native_mobile_wait/uuid.hpp"
#include "framework/poisonable_mutex.hpp"

#include <asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace core::exporting {

enum class ExportFamily : std::uint8_t {
    exporting = 0,
    sharing = 1,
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
    framework::PoisonableMutex<std::optional<WireKey>> key;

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

// The platform byte says what a host may do: 0 PDF and CSV with share, 1 CSV only,
// 2 neither. The bytes are fixed at start-up; this platform keeps the defaults.
struct ExportBrokerSettings {
    std::uint8_t platform = 2;
    std::uint8_t export_enabled = 0;
    std::uint8_t share_enabled = 0;
};

class NativeExportBroker : public handoff::HandoffBroker<ExportOperationHandle, ExportHost>,
                           public std::enable_shared_from_this<NativeExportBroker> {
public:
    explicit NativeExportBroker(ExportBrokerSettings settings = {}, handoff::HandoffServices services = {});

    std::uint8_t const platform;
    std::uint8_t const export_enabled;
    std::uint8_t const share_enabled;


private:
};

using ExportBrokerHandle = std::shared_ptr<NativeExportBroker>;

// ---------------------------------------------------------------------------
// Host gates

std::expected<std::shared_ptr<ExportHost>, ExportError> export_host(NativeExportBroker& broker);
std::expected<void, ExportError> export_host_or_unsupported(NativeExportBroker& broker);
std::expected<void, ExportError> share_host_or_unsupported(NativeExportBroker& broker);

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

// How a lookup failed: the pair names no operation, or the broker cannot tell.
enum class LookupMiss : std::uint8_t {
    not_found,
    unusable,
};

struct LookupError {
    ExportError error;
    LookupMiss miss = LookupMiss::not_found;
};

std::expected<ExportOperationHandle, LookupError> find_operation(NativeExportBroker& broker,
    std::string_view operation_id, std::string_view generation, ExportFamily family);
std::expected<ExportOperationHandle, ExportError> find_export_operation(NativeExportBroker& broker,
    std::string_view operation_id, std::string_view generation, ExportFamily family);

std::expected<void, ExportError> check_export_version(NativeExportBroker& broker, std::uint8_t version,
    std::string_view operation_id, std::string_view generation);
std::expected<void, ShareError> check_share_version(NativeExportBroker& broker, std::uint8_t version,
    std::string_view operation_id, std::string_view generation);

// The canonical-id rule; invalidRequest on failure.
std::expected<mobile_wait::Uuid, ExportError> parse_export_id(std::string_view text);
// Both texts by the canonical-id rule; invalidResponse on failure.
std::expected<WireKey, ExportError> parse_export_key(std::string_view operation_id, std::string_view generation);

std::expected<WireKey, ExportError> recorded_export_key(ExportOperation& operation);
// Records the key unless one is already recorded. False when the key lock is unusable.
bool record_export_key(ExportOperation& operation, WireKey const& key);

// Ends the operation: no longer open, its waits stopped, an open phase made final
// (unknown when the document may have left the device), and the host told once.
// A final phase stays.
void retire_operation(NativeExportBroker& broker, ExportOperation& operation, ExportPhase final_phase);
// Tells the host that the operation ended, with the recorded key, at most once per
// operation; while another drain of the broker runs, once that drain has let go.
// The answer is awaited 5 s.
void spawn_retire_waits(NativeExportBroker& broker, ExportOperation& operation);

// The key of a share host's answer: "version" 1, "family" "share" and a wire key.
std::optional<WireKey> read_share_key(simdjson::dom::element answer);
// A share answer that says "mayHaveShared" with the recorded key marks the operation:
// may have shared, no ticket, a final phase made unknown.
void note_may_have_shared(ExportOperation& operation, std::string_view answer_json);
// Records the key of a share answer whose id is the operation's, unless one is recorded.
void record_share_key(ExportOperation& operation, std::string_view answer_json);

// What the broker hands the share host with a step: the prepared content, the
// ticket to claim, or nothing beyond the liveness check.
struct SharePreparedStep {
    std::uint64_t byte_length = 0;
    std::string sha256;
};
struct SharePresentStep {
    std::string ticket;
};
struct ShareCheckStep { };
using ShareStep = std::variant<SharePreparedStep, SharePresentStep, ShareCheckStep>;

// The step callback; `committed` is set when the step changed the operation.
ShareStepCallback apply_share_step(std::weak_ptr<NativeExportBroker> broker, std::weak_ptr<ExportOperation> operation,
    ShareStep step, std::shared_ptr<std::atomic<bool>> committed);

// The drains of answers that arrive after their waiter stopped waiting: a begin
// answer still records its key, a share answer still marks the operation, and the
// operation is retired as cancelled, which tells the host.
void export_result_closure(NativeExportBroker& broker, ExportOperation& operation, ExportHostAnswer const& answer);
void share_step_drain(NativeExportBroker& broker, ExportOperation& operation, ShareHostAnswer const& answer);

void apply_operation_may_have(ExportOperation& operation, ExportError& error);
ShareError to_share_error(ExportError error, ExportOperation* operation);
void retire_after_share_failure(NativeExportBroker& broker, ExportOperation& operation, ExportError& error);

std::uint64_t remaining_ms(NativeExportBroker& broker, ExportOperation const& operation);

std::expected<ExportStatusReceipt, ExportError> export_status_receipt(NativeExportBroker& broker, ExportOperation& operation);
std::expected<ShareStatusReceipt, ExportError> share_status_receipt(NativeExportBroker& broker, ExportOperation& operation);

// A command's hold on the operation of a pair: found in its family, busy flag claimed.
struct ClaimedOperation {
    ExportOperationHandle operation;
    mobile_wait::ClaimedFlag busy;
};
// Why there is no hold: the lookup's error, with no operation; or busy, with the
// operation that was found.
struct ClaimRefusal {
    ExportError error;
    ExportOperationHandle operation;
};
std::expected<ClaimedOperation, ClaimRefusal> claim_export_operation(NativeExportBroker& broker,
    std::string_view operation_id, std::string_view generation, ExportFamily family);

} // namespace core::exporting
