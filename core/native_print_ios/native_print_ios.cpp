/*
 * Runs the broker side of a print hand-off: it finds and checks the current operation, waits for
 * the host's answers, and retires the operation when it ends. One operation is current at a time;
 * installing another retires the one before and starts an expiry task for the new one. Retiring
 * stops the waits, settles the phase and owes the host one Cancel if a key is recorded. The
 * may_have_submitted flag is raised here but not lowered, and it turns a cancelled, expired or
 * failed end into unknown.
 */
#include "core/native_print_ios/native_print_ios.hpp"

#include "core/broker_kit/expiry_task.hpp"
#include "core/native_mobile_wait/liveness.hpp"
#include "core/native_mobile_wait/wait_patterns.hpp"
#include "core/native_mobile_wait/window_guard.hpp"
#include "core/native_print_ios/print_ids.hpp"
#include "framework/runtime.hpp"

#include <algorithm>

namespace core::print_ios {

namespace {

PrintError invalid_request(bool may_have_submitted = false)
{
    return print_error_message(PrintErrorCode::invalidRequest, may_have_submitted);
}

// Expired and cancelled keep their own phase; other codes end as failed. Busy does not get this
// far from fail_print_operation, which leaves a busy operation running.
PrintPhase retire_phase_for(PrintErrorCode code)
{
    switch (code) {
    case PrintErrorCode::expired:
        return PrintPhase::expired;
    case PrintErrorCode::cancelled:
        return PrintPhase::cancelled;
    default:
        return PrintPhase::failed;
    }
}

// The endings that a late report of a possible submission may still overturn. Other phases stay as
// they are when the flag is raised.
bool may_become_unknown(PrintPhase phase)
{
    return phase == PrintPhase::cancelled || phase == PrintPhase::expired || phase == PrintPhase::failed;
}

// The operation check of the hand-off's waits. Weak references: a wait never keeps
// its broker or operation alive.
mobile_wait::LivenessCallback print_liveness(PrintBrokerHandle const& broker, PrintOperationHandle const& operation)
{
    return mobile_wait::LivenessCallback([weak_broker = std::weak_ptr(broker), weak_operation = std::weak_ptr(operation)] {
        auto broker = weak_broker.lock();
        auto operation = weak_operation.lock();
        return broker && operation && is_current_print_operation(*broker, *operation);
    });
}

// A retired operation's Cancel, under a stop signal of its own: the operation's is
// already set.
mobile_wait::DrainStart start_print_cancel(std::weak_ptr<NativeIOSPrintBroker> const& weak_broker, PrintOperationHandle const& operation,
    std::shared_ptr<PrintHost> const& host, handoff::WireKey const& key)
{
    // With the broker gone there are no timings, clock or call flags to work with, so the Cancel
    // is dropped.
    auto broker = weak_broker.lock();
    if (!broker)
        return mobile_wait::DrainStart::dropped;
    auto const& timings = broker->timings();
    auto clock = broker->clock_handle();
    auto const drain_deadline = mobile_wait::deadline_after(*clock, timings.retire_drain);
    // The host may go on until the drain deadline alone. The operation's own liveness cannot be
    // used, since a retired operation is inactive and would end the call at once.
    mobile_wait::HostFactory<PrintHostAnswer> factory = [host, key, clock, drain_deadline] {
        return host->call(PrintCancelRequest { key }, [clock, drain_deadline] { return !mobile_wait::deadline_has_passed(drain_deadline, *clock); });
    };
    // The Cancel's answer may still reveal a submission, so it is read for that flag; an error
    // answer changes nothing.
    auto note = [operation](PrintHostAnswer answer) {
        if (answer)
            note_may_have_submitted(*operation, *answer);
    };
    return mobile_wait::start_owed_retire_drain<PrintHostAnswer>(operation->executor, broker->host_call_flags(), timings.retire_drain,
        std::move(factory), mobile_wait::DrainCallback<PrintHostAnswer>(note), mobile_wait::DrainCallback<PrintHostAnswer>(note), clock, timings.tick);
}

} // namespace

// The window is checked first, so a call from a wrong window gets invalidRequest even when the app
// identifier would not match either.
std::expected<void, PrintError> check_print_window(framework::Window const& window, std::string_view app_identifier)
{
    if (auto guard = mobile_wait::check_main_window(window, invalid_request()); !guard)
        return guard;
    if (app_identifier != print_app_identifier)
        return std::unexpected(print_error_message(PrintErrorCode::unsupported));
    return {};
}

std::expected<mobile_wait::Uuid, PrintError> parse_print_id(std::string_view text)
{
    auto id = parse_print_operation_id(text);
    if (!id)
        return std::unexpected(invalid_request());
    return *id;
}

std::expected<handoff::WireKey, PrintError> parse_print_key(std::string_view operation_id, std::string_view generation)
{
    auto id = parse_print_id(operation_id);
    if (!id)
        return std::unexpected(id.error());
    auto gen = parse_print_id(generation);
    if (!gen)
        return std::unexpected(gen.error());
    return handoff::WireKey { *id, *gen };
}

// An unusable lock gives invalidRequest and an empty slot unsupported. The returned handle is a
// copy, so the host stays alive after the lock is released, even if the slot changes.
std::expected<std::shared_ptr<PrintHost>, PrintError> print_host(NativeIOSPrintBroker& broker)
{
    auto host = broker.host().lock();
    if (!host)
        return std::unexpected(invalid_request());
    if (!**host)
        return std::unexpected(print_error_message(PrintErrorCode::unsupported));
    return **host;
}

// Both enabling flags are tested before the host slot is touched, so a disabled broker answers
// unsupported whatever the slot holds.
std::expected<void, PrintError> probe_print_supported(NativeIOSPrintBroker& broker)
{
    if (!broker.printing_enabled() || !broker.host_bridge_enabled())
        return std::unexpected(print_error_message(PrintErrorCode::unsupported));
    auto host = print_host(broker);
    if (!host)
        return std::unexpected(host.error());
    return {};
}

// A malformed id is refused with the submission flag false, because it names no operation. A
// well-formed key that matches nothing current is refused with the flag true.
std::expected<PrintOperationHandle, PrintError> find_print_operation(NativeIOSPrintBroker& broker,
    std::string_view operation_id, std::string_view generation)
{
    auto wanted = parse_print_key(operation_id, generation);
    if (!wanted)
        return std::unexpected(wanted.error());
    // From here the page cannot tell whether an earlier step reached the print service.
    PrintOperationHandle operation;
    {
        auto current = broker.current().lock();
        if (!current || !**current)
            return std::unexpected(invalid_request(true));
        // The handle is copied out so the lock on the current slot is not held while the key is
        // compared.
        operation = **current;
    }
    auto key = recorded_print_key(*operation);
    if (!key)
        return std::unexpected(key.error());
    if (*key != *wanted)
        return std::unexpected(invalid_request(true));
    return operation;
}

// Version 1 passes without a look at the ids. Another version is refused in any case; the lookup
// serves to give the refusal the operation's own submission flag.
std::expected<void, PrintError> check_print_version(std::uint8_t version, NativeIOSPrintBroker& broker,
    std::string_view operation_id, std::string_view generation)
{
    if (version == 1)
        return {};
    auto operation = find_print_operation(broker, operation_id, generation);
    if (!operation)
        return std::unexpected(operation.error());
    return std::unexpected(with_may_have_submitted(**operation, invalid_request()));
}

// Fails with invalidRequest until a key has been recorded, so callers that need the key cannot go
// ahead with half an identity.
std::expected<handoff::WireKey, PrintError> recorded_print_key(PrintHandoffOperation& operation)
{
    auto key = operation.key.lock();
    if (!key || !**key)
        return std::unexpected(invalid_request());
    return ***key;
}

bool is_current_print_operation(NativeIOSPrintBroker& broker, PrintHandoffOperation const& operation)
{
    if (!operation.active.load() || mobile_wait::deadline_has_passed(operation.deadline, broker.clock()))
        return false;
    auto current = broker.current().lock();
    // Compares addresses, not ids: an operation that has been replaced is not current, even if the
    // new one carried equal ids.
    return current && (**current).get() == &operation;
}

// Returns the milliseconds left, measured by two clocks, or the reason the operation cannot go on.
// The system deadline is tested before currency, so an operation past its deadline reports expired
// and not cancelled.
std::expected<std::uint64_t, PrintError> check_print_operation(NativeIOSPrintBroker& broker, PrintHandoffOperation& operation)
{
    if (mobile_wait::deadline_has_passed(operation.deadline, broker.clock()))
        return std::unexpected(print_error_message(PrintErrorCode::expired));
    if (!is_current_print_operation(broker, operation))
        return std::unexpected(print_error_message(PrintErrorCode::cancelled));
    // A check that finds another one running leaves `busy` to its owner.
    auto claim = mobile_wait::ClaimedFlag::claim(operation.busy);
    if (!claim)
        return std::unexpected(print_error_message(PrintErrorCode::busy));

    // The host clock's reading must be present, above zero, not below the last one stored and
    // below the operation's deadline on that clock. With a last reading of 500 and a deadline of
    // 900, 500 and 899 pass, while 499 and 900 count as expired. The busy claim keeps this
    // comparison and the store below together among concurrent checks.
    auto const reading = broker.host_clock().reading();
    if (!reading || *reading == 0 || *reading < operation.last_monotonic_reading.load()
        || *reading >= operation.monotonic_deadline)
        return std::unexpected(print_error_message(PrintErrorCode::expired));
    operation.last_monotonic_reading.store(*reading);
    // The operation may have been retired while the clock was read, so currency is tested again
    // and the reason worked out afresh.
    if (!is_current_print_operation(broker, operation))
        return std::unexpected(print_error_message(
            mobile_wait::deadline_has_passed(operation.deadline, broker.clock()) ? PrintErrorCode::expired : PrintErrorCode::cancelled));

    auto const system_left = static_cast<std::uint64_t>(operation.deadline.since(broker.clock().now()).count());
    // Cannot wrap, since a reading at or above the deadline was refused above.
    auto const host_left = operation.monotonic_deadline - *reading;
    // The shorter remainder counts, rounded down: remainders of 2,500,000 and 1,999,999 give 1.
    // Anything below 1,000,000 gives 0, which print_status_snapshot treats as expired.
    return std::min(system_left, host_left) / 1'000'000;
}

// Raises the flag and does not clear one the error already has. An unreadable state counts as
// possibly submitted, because the opposite can no longer be shown.
PrintError with_may_have_submitted(PrintHandoffOperation& operation, PrintError error)
{
    auto state = operation.state.lock();
    if (!state || (*state)->may_have_submitted)
        error.may_have_submitted = true;
    return error;
}

// Busy means another check holds the operation, so it must not be ended here. For other errors the
// operation is retired first, and the error then takes on its submission flag.
PrintError fail_print_operation(PrintBrokerHandle const& broker, PrintOperationHandle const& operation, PrintError error)
{
    if (error.code != PrintErrorCode::busy)
        retire_print_operation(broker, operation, retire_phase_for(error.code));
    return with_may_have_submitted(*operation, error);
}

// May be called more than once: a terminal phase is kept and the host is told once. Without a
// recorded key the state is still settled, but no Cancel is owed yet.
void retire_print_operation(PrintBrokerHandle const& broker, PrintOperationHandle const& operation, PrintPhase phase)
{
    // Cleared before the stop signal, so a wait that the signal wakes already sees the operation
    // as inactive.
    operation->active.store(false);
    operation->stop.stop();
    if (auto state = operation->state.lock()) {
        auto& s = **state;
        if (!is_terminal(s.phase))
            s.phase = s.may_have_submitted ? PrintPhase::unknown : phase;
        // Dropped even if the phase was terminal already, so no ticket outlives the operation.
        s.ticket.reset();
    }
    auto key = recorded_print_key(*operation);
    if (!key)
        return;
    // Marked after the key has been found. An operation retired before its begin answer arrived is
    // therefore left unmarked, and a second retire, once the late answer has recorded the key, can
    // still owe the Cancel.
    if (operation->retired.exchange(1) != 0)
        return; // the host hears of each operation's end once
    auto host = print_host(*broker);
    if (!host)
        return;
    // The broker is held weakly, so an owed Cancel does not keep it alive. The operation and host
    // are held strongly, because the Cancel needs them after the broker may have replaced both.
    broker->host_call_flags()->owe([weak = std::weak_ptr(broker), operation, host = std::move(*host), key = *key] {
        return start_print_cancel(weak, operation, host, key);
    });
}

// Accepts a key whose operation id is the one this operation was created with, and stores it if
// none is there yet. The first key stays; a later answer cannot change the generation.
void record_begin_key(PrintHandoffOperation& operation, std::string_view json)
{
    auto key = read_print_key(json);
    if (!key || key->operation_id != operation.operation_id)
        return;
    if (auto stored = operation.key.lock(); stored && !**stored)
        **stored = *key;
}

// Raises the flag when the answer says so and carries exactly the recorded key. The key must
// therefore be recorded beforehand, or the report is ignored.
void note_may_have_submitted(PrintHandoffOperation& operation, std::string_view json)
{
    if (!reads_may_have_submitted(json))
        return;
    auto key = read_print_key(json);
    auto recorded = recorded_print_key(operation);
    if (!key || !recorded || *key != *recorded)
        return;
    if (auto state = operation.state.lock()) {
        (*state)->may_have_submitted = true;
        // The operation may have ended before this report came in. A cancelled, expired or failed
        // phase then no longer tells the truth about the paper and becomes unknown.
        if (may_become_unknown((*state)->phase))
            (*state)->phase = PrintPhase::unknown;
    }
}

// Copies the state under its lock, then checks the time left with the lock released. Terminal
// phases skip that check, so a finished operation can still be read after its deadline, with no
// remaining time set.
std::expected<StatusReceipt, PrintError> print_status_snapshot(NativeIOSPrintBroker& broker, PrintHandoffOperation& operation)
{
    auto key = recorded_print_key(operation);
    if (!key)
        return std::unexpected(key.error());
    StatusReceipt receipt { *key };
    {
        auto state = operation.state.lock();
        if (!state)
            return std::unexpected(invalid_request());
        receipt.phase = (*state)->phase;
        receipt.may_have_submitted = (*state)->may_have_submitted;
        receipt.ticket = (*state)->ticket;
        receipt.metadata = (*state)->metadata;
    }
    if (!is_terminal(receipt.phase)) {
        auto remaining = check_print_operation(broker, operation);
        if (!remaining)
            return std::unexpected(remaining.error());
        // Zero milliseconds left is answered as expired, so a receipt for a running operation
        // carries a remainder of at least 1.
        if (*remaining == 0 || !is_current_print_operation(broker, operation))
            return std::unexpected(print_error_message(PrintErrorCode::expired));
        receipt.remaining_ms = *remaining;
    }
    return receipt;
}

// Builds the cautious answer from the ids alone, without asking a broker: the phase is unknown and
// a submission is possible. Malformed ids are still refused.
std::expected<StatusReceipt, PrintError> unknown_print_status(std::string_view operation_id, std::string_view generation)
{
    auto key = parse_print_key(operation_id, generation);
    if (!key)
        return std::unexpected(key.error());
    StatusReceipt receipt { *key };
    receipt.phase = PrintPhase::unknown;
    receipt.may_have_submitted = true;
    return receipt;
}

std::expected<PrintOperationHandle, PrintError> install_print_operation(PrintBrokerHandle const& broker,
    PrintOperationHandle operation)
{
    PrintOperationHandle replaced;
    {
        auto current = broker->current().lock();
        if (!current)
            return std::unexpected(invalid_request());
        // Swapped under the lock, so the slot goes from the old operation to the new one with no
        // empty moment. The old one is retired after the lock is released.
        replaced = std::exchange(**current, operation);
    }
    if (replaced)
        retire_print_operation(broker, replaced, PrintPhase::expired);
    // The task takes weak references to broker and operation, so a pending expiry does not keep
    // either alive.
    framework::spawn_detached(operation->executor,
        print_expiry_task(broker, operation, operation->deadline, operation->stop.receiver()));
    return operation;
}

asio::awaitable<void> print_expiry_task(std::weak_ptr<NativeIOSPrintBroker> weak_broker,
    std::weak_ptr<PrintHandoffOperation> weak_operation, mobile_wait::Deadline deadline, mobile_wait::StopReceiver stop)
{
    mobile_wait::ClockHandle clock;
    {
        // The strong handle lives in this scope alone; kept across the wait below, it would hold
        // the broker until the deadline.
        auto broker = weak_broker.lock();
        if (!broker)
            co_return;
        clock = broker->clock_handle();
    }
    // Built before the co_await: GCC 12 destroys a closure made inside a co_await twice.
    auto expiry = broker_kit::operation_expiry_task(std::move(weak_broker), std::move(weak_operation), std::move(stop),
        deadline, std::move(clock), [](auto const& broker, auto const& operation) {
            // An operation that has already been retired is left alone, so its phase is not
            // touched a second time.
            if (operation->active.load())
                retire_print_operation(broker, operation, PrintPhase::expired);
        });
    co_await std::move(expiry);
}

// Sends one request to the host and returns its answer text. A failed check beforehand retires the
// operation unless it is busy; errors from the wait or from the host are returned with the
// submission flag, and the operation is not retired here.
asio::awaitable<std::expected<std::string, PrintError>> ios_print_wait_task(PrintBrokerHandle broker,
    PrintOperationHandle operation, PrintHostRequest request)
{
    if (auto checked = check_print_operation(*broker, *operation); !checked)
        co_return std::unexpected(fail_print_operation(broker, operation, checked.error()));
    auto host = print_host(*broker);
    if (!host)
        co_return std::unexpected(host.error());

    auto const& timings = broker->timings();
    auto clock = broker->clock_handle();
    auto liveness = print_liveness(broker, operation);
    // The wait is bounded by both its own time limit and the operation's deadline.
    auto const wait_deadline = mobile_wait::bounded_deadline(*clock, timings.wait_task, operation->deadline);
    // Mutable because the request is moved into the host call, so the factory has a request to
    // give just once. The host gets a callback that turns false when the wait deadline passes or
    // the operation stops being current.
    mobile_wait::HostFactory<PrintHostAnswer> factory = [host = *host, request = std::move(request), liveness, clock, wait_deadline]() mutable {
        return host->call(std::move(request),
            [liveness, clock, wait_deadline] { return !mobile_wait::deadline_has_passed(wait_deadline, *clock) && liveness(); });
    };
    // A late answer still counts, and ends the operation: its step gave up on it.
    mobile_wait::DrainCallback<PrintHostAnswer> drain = [weak_broker = std::weak_ptr(broker), operation](PrintHostAnswer answer) {
        if (answer) {
            // The key goes first: note_may_have_submitted compares with the recorded key and would
            // ignore a begin answer whose key was not stored yet.
            record_begin_key(*operation, *answer);
            note_may_have_submitted(*operation, *answer);
        }
        // Comes after the recording, so this retire finds a key delivered by the late answer and
        // can owe the host its Cancel, even if the operation was retired earlier without one.
        if (auto broker = weak_broker.lock())
            retire_print_operation(broker, operation, PrintPhase::cancelled);
    };
    mobile_wait::WaitSetup setup { broker->host_call_flags(), wait_deadline, liveness, clock, timings.tick };
    auto outcome = co_await mobile_wait::host_wait_task<PrintHostAnswer>(std::move(setup), timings, operation->deadline,
        std::move(factory), std::move(drain));
    // Two layers of failure: the outer one means the wait ended without an answer and is mapped to
    // a print error, the inner one is the host's own error.
    if (!outcome)
        co_return std::unexpected(with_may_have_submitted(*operation, print_error_from_wait_status(outcome.error())));
    // The host's own refusal is answered as it is, with the operation's flag.
    if (!*outcome)
        co_return std::unexpected(with_may_have_submitted(*operation, outcome->error()));
    // The same order as in the drain: the key is stored before the submission flag is read against
    // it.
    record_begin_key(*operation, **outcome);
    note_may_have_submitted(*operation, **outcome);
    co_return std::move(**outcome);
}

} // namespace core::print_ios
