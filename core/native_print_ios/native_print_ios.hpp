#pragma once

// The print hand-off broker: one PDF at a time handed to the device's print party
// (the print host) in steps the page drives. No host is attached on this platform,
// so every step that needs one refuses as unsupported; the whole state machine is
// still here and runs against any host attached through the host lock.
//
// Lock order: an operation's state lock may be held while the broker's operation
// lock is taken, never the reverse. No lock is held across a host call.

#include "core/handoff/broker.hpp"
#include "core/native_mobile_wait/claimed_flag.hpp"
#include "core/native_mobile_wait/deadline.hpp"
#include "core/native_mobile_wait/host_call_flags.hpp"
#include "core/native_mobile_wait/host_clock.hpp"
#include "core/native_mobile_wait/stop_signal.hpp"
#include "core/native_mobile_wait/uuid.hpp"
#include "core/native_mobile_wait/wait_timings.hpp"
#include "core/native_print_ios/document_buffer.hpp"
#include "core/native_print_ios/print_error.hpp"
#include "core/native_print_ios/print_host.hpp"
#include "core/native_print_ios/print_wire.hpp"
#include "framework/poisonable_mutex.hpp"
#include "framework/window.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace core::print_ios {

inline constexpr std::string_view print_app_identifier = "com.murvo.quillarium.teacher";
inline constexpr std::chrono::seconds print_operation_lifetime { 180 };

enum class HostBridge : std::uint8_t { disabled, enabled };

// What prepare handed to the host, so that the host's metadata can be checked
// against the document it was given.
struct PreparedDocument {
    std::uint64_t byte_length = 0;
    std::string sha256;
};

struct PrintHandoffState {
    std::optional<std::string> ticket; // forgotten when the operation is retired
    std::optional<PrintMetadata> metadata;
    bool presentation_requested = false;
    bool may_have_submitted = false; // only ever set
    PrintPhase phase = PrintPhase::reserved;
    std::optional<PreparedDocument> prepared;
};

// One operation, shared by the broker (as its current one), the commands in flight
// and the tasks that work for it.
struct PrintHandoffOperation {
    PrintHandoffOperation(mobile_wait::Deadline deadline, mobile_wait::StopSender stop, mobile_wait::Uuid operation_id, std::uint64_t monotonic_deadline,
        std::uint64_t reading, asio::any_io_executor executor)
        : deadline(deadline)
        , stop(std::move(stop))
        , operation_id(operation_id)
        , monotonic_deadline(monotonic_deadline)
        , last_monotonic_reading(reading)
        , executor(std::move(executor))
    {
    }

    mobile_wait::Deadline const deadline;
    mobile_wait::StopSender stop;
    mobile_wait::Uuid const operation_id;
    std::uint64_t const monotonic_deadline;
    std::atomic<std::uint64_t> last_monotonic_reading; // raised by every successful check
    framework::PoisonableMutex<PrintHandoffState> state;
    mobile_wait::FlagByte busy { 0 };
    framework::PoisonableMutex<std::optional<handoff::WireKey>> key;
    std::atomic<bool> active { true };
    mobile_wait::FlagByte step_active { 0 };
    std::atomic<std::uint8_t> retired { 0 };
    // Where the operation's expiry task and retire drain run.
    asio::any_io_executor const executor;
};

using PrintOperationHandle = std::shared_ptr<PrintHandoffOperation>;

// The operation lock of the base holds the current operation; the host lock, no
// host until one is attached, and nothing on this platform attaches one.
class NativeIOSPrintBroker : public handoff::HandoffBroker<PrintOperationHandle, PrintHost> {
public:
    explicit NativeIOSPrintBroker(handoff::HandoffServices services = {}, HostBridge bridge = HostBridge::disabled)
        : HandoffBroker(std::move(services))
        , m_bridge(bridge)
    {
    }

    framework::PoisonableMutex<PrintOperationHandle>& current() { return state(); }
    mobile_wait::FlagByte& begin_active() { return m_begin_active; }
    bool printing_enabled() const { return m_printing_enabled; }
    bool host_bridge_enabled() const { return m_bridge == HostBridge::enabled; }

    platform::MonotonicClock const& clock() const { return *services().clock; }
    mobile_wait::ClockHandle const& clock_handle() const { return services().clock; }
    mobile_wait::MonotonicClock const& host_clock() const { return *services().host_clock; }
    platform::RandomSource& random() const { return services().random_source(); }
    mobile_wait::WaitTimings const& timings() const { return services().timings; }
    DocumentBuffers& document_buffers() { return *m_document_buffers; }

private:
    mobile_wait::FlagByte m_begin_active { 0 };
    bool const m_printing_enabled = true;
    HostBridge const m_bridge;
    std::shared_ptr<DocumentBuffers> m_document_buffers = std::make_shared<DocumentBuffers>();
};

using PrintBrokerHandle = std::shared_ptr<NativeIOSPrintBroker>;

// The hand-off's own gate: the window "main" of this application.
std::expected<void, PrintError> check_print_window(framework::Window const& window, std::string_view app_identifier);
// The exact canonical-id rule with the family's refusal.
std::expected<mobile_wait::Uuid, PrintError> parse_print_id(std::string_view text);
// The operation id first, then the generation.
std::expected<handoff::WireKey, PrintError> parse_print_key(std::string_view operation_id, std::string_view generation);

std::expected<std::shared_ptr<PrintHost>, PrintError> print_host(NativeIOSPrintBroker& broker);
std::expected<void, PrintError> probe_print_supported(NativeIOSPrintBroker& broker);
std::expected<PrintOperationHandle, PrintError> find_print_operation(NativeIOSPrintBroker& broker,
    std::string_view operation_id, std::string_view generation);
std::expected<void, PrintError> check_print_version(std::uint8_t version, NativeIOSPrintBroker& broker,
    std::string_view operation_id, std::string_view generation);
std::expected<handoff::WireKey, PrintError> recorded_print_key(PrintHandoffOperation& operation);
bool is_current_print_operation(NativeIOSPrintBroker& broker, PrintHandoffOperation const& operation);
// Remaining milliseconds by the smaller of the two clocks.
std::expected<std::uint64_t, PrintError> check_print_operation(NativeIOSPrintBroker& broker, PrintHandoffOperation& operation);

PrintError with_may_have_submitted(PrintHandoffOperation& operation, PrintError error);
PrintError fail_print_operation(PrintBrokerHandle const& broker, PrintOperationHandle const& operation, PrintError error);
void retire_print_operation(PrintBrokerHandle const& broker, PrintOperationHandle const& operation, PrintPhase phase);

void record_begin_key(PrintHandoffOperation& operation, std::string_view json);
void note_may_have_submitted(PrintHandoffOperation& operation, std::string_view json);

std::expected<StatusReceipt, PrintError> print_status_snapshot(NativeIOSPrintBroker& broker, PrintHandoffOperation& operation);
std::expected<StatusReceipt, PrintError> unknown_print_status(std::string_view operation_id, std::string_view generation);

// Installs a new operation and starts its expiry task; retires the one it replaced
// as expired.
std::expected<PrintOperationHandle, PrintError> install_print_operation(PrintBrokerHandle const& broker,
    PrintOperationHandle operation);

asio::awaitable<void> print_expiry_task(std::weak_ptr<NativeIOSPrintBroker> broker,
    std::weak_ptr<PrintHandoffOperation> operation, mobile_wait::Deadline deadline, mobile_wait::StopReceiver stop);

// The host call of one step: the delivered JSON text, or the family's error.
asio::awaitable<std::expected<std::string, PrintError>> ios_print_wait_task(PrintBrokerHandle broker,
    PrintOperationHandle operation, PrintHostRequest request);

} // namespace core::print_ios
