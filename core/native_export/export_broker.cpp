/*
 * Keeps one current export or share operation in the broker's slot and carries it from start to
 * retirement. Beginning one checks the clocks, fills the slot and spawns a task that retires the
 * operation at its deadline. Retiring closes the operation, settles its phase and, if a key was
 * recorded, owes the host a cancel. Phase, ticket and `may_have` sit behind the operation's state
 * lock, while `open` is read without it. Once `may_have` is set, retiring an open phase ends in
 * unknown, because the data may have left.
 */
#include "core/native_export/export_broker.hpp"

#include "core/broker_kit/expiry_task.hpp"
#include "core/native_export/share_steps.hpp"
#include "core/native_mobile_wait/wait_patterns.hpp"
#include "framework/runtime.hpp"

#include <chrono>
#include <utility>

namespace core::exporting {

namespace {

constexpr std::uint64_t lifetime_nanoseconds = 180'000'000'000;
constexpr auto lifetime = std::chrono::nanoseconds(lifetime_nanoseconds);
// The first reading that is too late: adding the lifetime would give 2^64 and wrap to 0. One
// nanosecond earlier the sum is UINT64_MAX, which still fits.
constexpr std::uint64_t latest_reading = UINT64_MAX - lifetime_nanoseconds + 1; // 2^64 − 180 s
// One past the largest signed 64-bit value, so a deadline below it fits a signed integer.
constexpr std::uint64_t csv_only_limit = std::uint64_t { 1 } << 63;

// Retires the operation when its deadline passes first.
asio::awaitable<void> export_expiry_task(std::weak_ptr<NativeExportBroker> broker,
    std::weak_ptr<ExportOperation> operation, mobile_wait::StopReceiver stop, mobile_wait::Deadline deadline, mobile_wait::ClockHandle clock)
{
    return broker_kit::operation_expiry_task(std::move(broker), std::move(operation), std::move(stop), deadline,
        std::move(clock), [](auto const& alive_broker, auto const& alive_operation) {
            // Without this test, an operation already closed through `end_operation` alone could
            // still owe the host a cancel here.
            if (alive_operation->open.load())
                retire_operation(*alive_broker, *alive_operation, ExportPhase::expired);
        });
}

} // namespace

bool ticket_claimable(ExportOperationState const& state, std::string_view ticket)
{
    // An empty optional equals no text, so a state without a ticket cannot be claimed, not even
    // with an empty string.
    return state.phase == ExportPhase::prepared && !state.claimed && state.ticket == ticket;
}

// Works on the bare state, so the caller must hold the operation's state lock across the call;
// otherwise two claims of one ticket could both succeed. After a success the next claim fails,
// because the phase, the flag and the ticket have all changed.
bool claim_ticket(ExportOperationState& state, std::string_view ticket)
{
    if (!ticket_claimable(state, ticket))
        return false;
    state.claimed = true;
    state.may_have = true;
    state.ticket.reset();
    state.phase = ExportPhase::presenting;
    return true;
}

ExportOperation::ExportOperation(mobile_wait::Deadline deadline_at, mobile_wait::StopSender stop, mobile_wait::Uuid id, std::uint64_t monotonic_deadline_at,
    ExportDocument document_of, ExportFamily family_of, asio::any_io_executor executor_of)
    : deadline(deadline_at)
    , operation_id(id)
    , monotonic_deadline(monotonic_deadline_at)
    , document(document_of)
    , family(family_of)
    , executor(std::move(executor_of))
    , m_stop(std::move(stop))
{
}

NativeExportBroker::NativeExportBroker(ExportBrokerSettings settings, handoff::HandoffServices services)
    : HandoffBroker(std::move(services))
    , platform(settings.platform)
    , export_enabled(settings.export_enabled)
    , share_enabled(settings.share_enabled)
{
}

std::expected<std::shared_ptr<ExportHost>, ExportError> export_host(NativeExportBroker& broker)
{
    // No answer from the broker is an invalid request, while an answer that holds no host means
    // unsupported.
    auto host = broker.current_host();
    if (!host)
        return std::unexpected(invalid_request());
    if (!*host)
        return std::unexpected(export_error(ExportErrorCode::unsupported));
    return std::move(*host);
}

std::expected<std::shared_ptr<ExportHost>, ExportError> family_host_or_unsupported(NativeExportBroker& broker,
    ExportFamily family)
{
    // The enabling byte must be exactly 1; 2 counts as off. With both bytes 1, csvOnly still
    // allows an export but refuses a share.
    auto const enabled = family == ExportFamily::exporting
        ? broker.export_enabled == 1 && broker.platform != ExportPlatform::neither
        : broker.share_enabled == 1 && broker.platform == ExportPlatform::pdfAndCsv;
    if (!enabled)
        return std::unexpected(export_error(ExportErrorCode::unsupported));
    return export_host(broker);
}

std::expected<ExportOperationHandle, ExportError> begin_export_operation(ExportBrokerHandle const& broker,
    asio::any_io_executor executor, mobile_wait::Uuid operation_id, ExportDocument document, ExportFamily family)
{
    auto const& services = broker->services();
    auto const reading = services.host_clock->reading();
    if (!reading)
        return std::unexpected(export_error(ExportErrorCode::unavailable));
    // Must come before the addition below, which could otherwise wrap and give a deadline in the
    // past.
    if (*reading >= latest_reading)
        return std::unexpected(invalid_request());
    auto const monotonic_deadline = *reading + lifetime_nanoseconds;
    // On csvOnly a reading of 0 is refused as well. A reading of 2^63 − 180 s gives a deadline of
    // exactly 2^63 and is refused; one nanosecond less passes.
    if (broker->platform == ExportPlatform::csvOnly && (*reading == 0 || monotonic_deadline >= csv_only_limit))
        return std::unexpected(invalid_request());

    // The same lifetime is kept on two clocks: this deadline drives the expiry task, the monotonic
    // one is compared with host readings. `export_operation_is_current` wants both still ahead.
    auto const deadline = mobile_wait::deadline_after(*services.clock, lifetime);
    auto [stop, stop_receiver] = mobile_wait::new_stop_signal();
    auto operation = std::make_shared<ExportOperation>(deadline, std::move(stop), operation_id, monotonic_deadline,
        document, family, services.executor_or(std::move(executor)));

    // Declared outside the block so that the old operation is retired after the broker's state
    // lock is released.
    ExportOperationHandle replaced;
    {
        auto current = broker->state().lock();
        if (!current)
            return std::unexpected(invalid_request());
        auto& slot = **current;
        // An open operation past its deadline does not count as live, so a new one can replace it
        // even if the expiry task has not run yet.
        auto const live = slot && slot->open.load() && !mobile_wait::deadline_has_passed(slot->deadline, *services.clock);
        // The hostCall flag makes the broker busy even when the slot is empty or its operation is
        // over.
        if (live || broker->host_call_flags()->is_set(mobile_wait::HostCallFlag::hostCall))
            return std::unexpected(export_error(ExportErrorCode::busy));
        // The test and the exchange share one lock, so two callers cannot both find the slot free.
        replaced = std::exchange(slot, operation);
    }
    // The old operation may already be retired. Doing it again leaves a final phase alone, and
    // `drain_started` prevents a second cancel.
    if (replaced)
        retire_operation(*broker, *replaced, ExportPhase::expired);

    // Spawned only once the slot is filled, so a refused begin leaves no task behind.
    framework::spawn_detached(operation->executor,
        export_expiry_task(broker, operation, std::move(stop_receiver), deadline, services.clock));
    return operation;
}

// An unreadable host clock or broker state counts as not current, and a reading equal to the
// monotonic deadline is already too late. The slot is compared by address, so another operation
// with the same id does not pass.
bool export_operation_is_current(NativeExportBroker& broker, ExportOperation const& operation)
{
    auto const& services = broker.services();
    if (!operation.open.load() || mobile_wait::deadline_has_passed(operation.deadline, *services.clock))
        return false;
    auto const reading = services.host_clock->reading();
    if (!reading || *reading >= operation.monotonic_deadline)
        return false;
    auto current = broker.state().lock();
    return current && (**current).get() == &operation;
}

// True means the operation is not current, not that this call retired it. One that is still open
// is retired as expired, even if the cause was a missing clock reading or a slot taken by another
// operation.
bool retire_if_expired(NativeExportBroker& broker, ExportOperation& operation)
{
    if (export_operation_is_current(broker, operation))
        return false;
    if (operation.open.load())
        retire_operation(broker, operation, ExportPhase::expired);
    return true;
}

// Only tests and retires nothing. An export operation is answered as expired too, even while it is
// live.
std::expected<void, ExportError> check_share_operation_live(NativeExportBroker& broker, ExportOperation const& operation)
{
    if (operation.family == ExportFamily::sharing && export_operation_is_current(broker, operation))
        return {};
    return std::unexpected(export_error(ExportErrorCode::expired));
}

std::expected<handoff::WireKey, ExportError> recorded_export_key(ExportOperation& operation)
{
    auto key = operation.key.lock();
    if (!key || !**key)
        return std::unexpected(invalid_request());
    // The stars pass through the lock result, the guard and the optional; the key is copied out
    // before the lock is released.
    return ***key;
}

// The first key wins: with A recorded, passing B leaves A in place and still answers true. False
// only means that the lock could not be had.
bool record_export_key(ExportOperation& operation, handoff::WireKey const& key)
{
    auto recorded = operation.key.lock();
    if (!recorded)
        return false;
    if (!**recorded)
        **recorded = key;
    return true;
}

void end_operation(ExportOperation& operation)
{
    // Closed before the stop goes out, so whatever the stop wakes already finds the operation not
    // open.
    operation.open.store(false);
    operation.send_stop();
}

void retire_operation(NativeExportBroker& broker, ExportOperation& operation, ExportPhase final_phase)
{
    end_operation(operation);
    if (auto state = operation.state.lock()) {
        auto& s = **state;
        // A final phase is never overwritten, so the first retirement decides it.
        if (is_open_phase(s.phase)) {
            // Retired as cancelled, a prepared operation whose ticket nobody claimed ends as
            // cancelled, but one that `claim_ticket` moved to presenting ends as unknown.
            s.phase = s.may_have ? ExportPhase::unknown : final_phase;
            s.ticket.reset();
        }
    }
    spawn_retire_waits(broker, operation);
}

namespace {

// What a retire drain tells the host, kept apart from the operation so that the
// cancel still goes out when nothing else holds the operation any more.
struct CancelOrder {
    std::shared_ptr<ExportHost> host;
    handoff::WireKey key;
    ExportFamily family;
    asio::any_io_executor executor;
    // Needed only to note a share's answer; if the operation is gone, there is nothing left to
    // mark.
    std::weak_ptr<ExportOperation> operation;
};

mobile_wait::DrainStart start_cancel_drain(std::weak_ptr<NativeExportBroker> const& weak_broker, CancelOrder const& order)
{
    auto broker = weak_broker.lock();
    if (!broker)
        return mobile_wait::DrainStart::dropped;
    auto const& services = broker->services();
    auto const& timeout = services.timings.retire_drain;
    if (order.family == ExportFamily::exporting) {
        // Host and key are captured by value, so the factory does not depend on how long `order`
        // lives.
        mobile_wait::HostFactory<ExportHostAnswer> cancel = [host = order.host, key = order.key] {
            return host->call(ExportCancelRequest { key });
        };
        return mobile_wait::start_owed_retire_drain<ExportHostAnswer>(order.executor, broker->host_call_flags(), timeout,
            std::move(cancel), std::nullopt, std::nullopt, services.clock, services.timings.tick);
    }
    // The cancel's own deadline, which the share host checks through the callback.
    ShareStepCallback within_deadline
        = [clock = services.clock, deadline = mobile_wait::deadline_after(*services.clock, timeout)]() -> std::expected<void, ExportError> {
        // The operation's own liveness cannot be used for this check: it was closed before the
        // cancel was owed, so the cancel would be refused.
        if (mobile_wait::deadline_has_passed(deadline, *clock))
            return std::unexpected(export_error(ExportErrorCode::expired));
        return {};
    };
    mobile_wait::HostFactory<ShareHostAnswer> cancel = [host = order.host, key = order.key, step = std::move(within_deadline)] {
        return host->call(ExportCancelRequest { key }, step);
    };
    // Whether the cancel's answer arrives in time or late, it may say the data left.
    auto const marks = [&order] {
        return mobile_wait::DrainCallback<ShareHostAnswer>([weak = order.operation](ShareHostAnswer answer) {
            if (auto alive = weak.lock(); alive && answer)
                note_may_have_shared(*alive, *answer);
        });
    };
    return mobile_wait::start_owed_retire_drain<ShareHostAnswer>(order.executor, broker->host_call_flags(), timeout, std::move(cancel),
        marks(), marks(), services.clock, services.timings.tick);
}

} // namespace

void spawn_retire_waits(NativeExportBroker& broker, ExportOperation& operation)
{
    // A cancel names its operation by the recorded key, so without one nothing is owed.
    auto key = recorded_export_key(operation);
    if (!key)
        return;
    bool clear = false;
    // Lets one caller through, so repeated retirements owe one cancel. It follows the key test so
    // that a retirement without a key does not use up that single chance.
    if (!operation.drain_started.compare_exchange_strong(clear, true))
        return;
    auto host = broker.current_host();
    if (!host || !*host)
        return;
    CancelOrder order { std::move(*host), *key, operation.family, operation.executor, operation.weak_from_this() };
    // The broker is captured weakly because it holds these flags; a strong pointer stored in them
    // could keep it alive through itself.
    broker.host_call_flags()->owe(
        [weak = broker.weak_from_this(), order = std::move(order)] { return start_cancel_drain(weak, order); });
}

void apply_operation_may_have(ExportOperation& operation, ExportError& error)
{
    auto state = operation.state.lock();
    // If the state cannot be locked, the answer is the cautious one: the data may have left.
    error.may_have_exported = !state || (*state)->may_have;
}

ExportError with_operation_may_have(ExportOperation& operation, ExportError error)
{
    apply_operation_may_have(operation, error);
    return error;
}

// With an operation, its flag replaces the one in `error`. The error is taken by value, so the
// caller's copy stays as it was.
ShareError to_share_error(ExportError error, ExportOperation* operation)
{
    ShareError share { error.code, std::nullopt, error.may_have_exported };
    if (!operation)
        return share;
    apply_operation_may_have(*operation, error);
    share.may_have_shared = error.may_have_exported;
    if (auto key = recorded_export_key(*operation))
        share.key = *key;
    return share;
}

void retire_after_share_failure(NativeExportBroker& broker, ExportOperation& operation, ExportError& error)
{
    switch (error.code) {
    // Busy refuses only this step, so the operation stays open; the other codes end it.
    case ExportErrorCode::busy:
        break;
    case ExportErrorCode::expired:
        retire_operation(broker, operation, ExportPhase::expired);
        break;
    case ExportErrorCode::cancelled:
        retire_operation(broker, operation, ExportPhase::cancelled);
        break;
    default:
        retire_operation(broker, operation, ExportPhase::failed);
        break;
    }
    // Runs after the retirement, which leaves `may_have` untouched, and covers busy as well, so
    // the caller's error carries the operation's current flag.
    apply_operation_may_have(operation, error);
}

} // namespace core::exporting
