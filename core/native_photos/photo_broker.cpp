/*
 * Runs photo and camera operations against a host, with the broker's state holding the current
 * one. A begin installs a new operation under the state lock, starts its expiry task, asks the
 * host through a timed wait and records the key it answers with. Later commands find the operation
 * by that key. Retiring closes the operation, stops its signal and, once a key is known, owes the
 * host a cancel. Cancel, expiry, a failed begin, a dropped wait and a late result all end in that
 * one retire function, which therefore has to bear repeated runs on one operation.
 */
#include "core/native_photos/photo_broker.hpp"

#include "core/broker_kit/expiry_task.hpp"


#include <algorithm>
#include <limits>

namespace core::photos {

namespace {

std::unexpected<PhotoError> refuse(PhotoErrorCode code) { return std::unexpected(photo_error(code)); }

// Turns a wait that ended without an outcome into the error the command reports; closed and live
// share drainerStopped.
PhotoErrorCode code_of(mobile_wait::WaitStatus status)
{
    switch (status) {
    case mobile_wait::WaitStatus::busy:
        return PhotoErrorCode::busy;
    case mobile_wait::WaitStatus::stopped:
        return PhotoErrorCode::cancelled;
    case mobile_wait::WaitStatus::expired:
        return PhotoErrorCode::expired;
    case mobile_wait::WaitStatus::closed:
    case mobile_wait::WaitStatus::live:
        break;
    }
    return PhotoErrorCode::drainerStopped;
}

// Retires the operation as cancelled if the waiting command is dropped mid-wait;
// a wait that comes back, with whatever answer, disarms it first.
struct DroppedWaitGuard {
    // Owning handles, so both objects still exist when the destructor runs while the coroutine
    // frame is torn down.
    PhotoBrokerHandle broker;
    PhotoOperationHandle operation;
    bool armed = true;
    ~DroppedWaitGuard()
    {
        if (armed)
            retire_photo_operation(broker, operation, PhotoPhase::cancelled);
    }
};

// A begin answer that nobody used still names the host's operation: its key is
// recorded, unless one already is, so that retiring tells the host to cancel it.
void record_unused_begin_key(PhotoOperation& operation, PhotoHostOutcome const& outcome)
{
    auto const* begin = outcome ? std::get_if<photo_reply::BeginReply>(&*outcome) : nullptr;
    if (!begin)
        return;
    // A key counts only if it parses and names this operation; the lookup and the cancel both rely
    // on it later.
    auto key = parse_photo_key(begin->operation_id, begin->generation);
    if (!key || key->operation_id != operation.operation_id)
        return;
    if (auto recorded = operation.key.lock(); recorded && !**recorded)
        **recorded = *key;
}

// The current operation if its recorded key is `ids`, else none; only a poisoned
// broker or key lock is an error.
std::expected<PhotoOperationHandle, PhotoError> lookup_photo_operation(PhotoBroker& broker, PhotoKey const& ids)
{
    // The state lock is released before the key lock is taken, so the two are not held together
    // here.
    PhotoOperationHandle operation;
    {
        auto current = broker.state().lock();
        if (!current)
            return refuse(PhotoErrorCode::invalidRequest);
        operation = **current;
    }
    if (!operation)
        return nullptr;
    auto key = operation->key.lock();
    if (!key)
        return refuse(PhotoErrorCode::invalidRequest);
    // An operation whose begin is still unanswered has an empty key, which equals no ids, so it is
    // not found yet.
    if (**key != ids)
        return nullptr;
    return operation;
}

// Starts the cancel that a retire owed. The broker comes in weakly, so an owed cancel does not
// keep a discarded one alive; host and key are copied into the factory, which then needs nothing
// from the operation.
mobile_wait::DrainStart start_photo_cancel(std::weak_ptr<PhotoBroker> const& weak_broker, std::shared_ptr<PhotoHost> const& host,
    PhotoKey const& key, asio::any_io_executor const& executor)
{
    auto broker = weak_broker.lock();
    if (!broker)
        return mobile_wait::DrainStart::dropped;
    mobile_wait::HostFactory<PhotoHostOutcome> factory = [host, key] { return host->call(photo_request::Cancel { key }); };
    auto const& services = broker->services();
    return mobile_wait::start_owed_retire_drain<PhotoHostOutcome>(executor, broker->host_call_flags(), services.timings.retire_drain,
        std::move(factory), std::nullopt, std::nullopt, services.clock, services.timings.tick);
}

} // namespace

// A new broker has its enabled byte at 0, so commands that pass through photo_host_or_unsupported
// are refused until it is set.
PhotoBroker::PhotoBroker(PhotoMode mode, handoff::HandoffServices services, PhotoTimings timings)
    : HandoffBroker(std::move(services))
    , mode(mode)
    , timings(timings)
{
}

std::expected<std::shared_ptr<PhotoHost>, PhotoError> photo_host(PhotoBroker& broker)
{
    // No answer from current_host is an invalid request, while an answer holding a null host means
    // unsupported; a pointer returned from here is therefore not null.
    auto host = broker.current_host();
    if (!host)
        return refuse(PhotoErrorCode::invalidRequest);
    if (!*host)
        return refuse(PhotoErrorCode::unsupported);
    return *host;
}

std::expected<std::shared_ptr<PhotoHost>, PhotoError> photo_host_or_unsupported(PhotoBroker& broker)
{
    if (broker.enabled.load() == 0)
        return refuse(PhotoErrorCode::unsupported);
    return photo_host(broker);
}

// Hands out a copy, so the key lock is held only inside this call. A poisoned lock and a key not
// yet recorded give the same refusal.
std::expected<PhotoKey, PhotoError> recorded_photo_key(PhotoOperation& operation)
{
    auto key = operation.key.lock();
    if (!key || !**key)
        return refuse(PhotoErrorCode::invalidRequest);
    return ***key;
}

// Both texts go through the same parser, the operation id first, so its error is the one reported
// when both are malformed.
std::expected<PhotoKey, PhotoError> parse_photo_ids(std::string_view operation_id, std::string_view generation)
{
    auto id = parse_photo_operation_id(operation_id);
    if (!id)
        return std::unexpected(id.error());
    auto gen = parse_photo_operation_id(generation);
    if (!gen)
        return std::unexpected(gen.error());
    return PhotoKey { *id, *gen };
}

// Stricter than the lookup it uses: ids that match nothing become invalidRequest, so callers may
// dereference the handle they get.
std::expected<PhotoOperationHandle, PhotoError> find_photo_operation(PhotoBroker& broker, std::string_view operation_id,
    std::string_view generation)
{
    auto ids = parse_photo_ids(operation_id, generation);
    if (!ids)
        return std::unexpected(ids.error());
    auto operation = lookup_photo_operation(broker, *ids);
    if (operation && !*operation)
        return refuse(PhotoErrorCode::invalidRequest);
    return operation;
}

// Finds before it claims, so busy is reported only for ids that match. The claim travels in the
// result next to the operation; the caller keeps that result for as long as its work runs.
std::expected<ClaimedPhotoOperation, PhotoError> claim_photo_operation(PhotoBroker& broker, std::string_view operation_id,
    std::string_view generation)
{
    auto operation = find_photo_operation(broker, operation_id, generation);
    if (!operation)
        return std::unexpected(operation.error());
    auto busy = mobile_wait::ClaimedFlag::claim(*operation, (*operation)->busy);
    if (!busy)
        return refuse(PhotoErrorCode::busy);
    return ClaimedPhotoOperation { std::move(*operation), std::move(*busy) };
}

std::expected<ClaimedPhotoOperation, PhotoError> claim_hosted_photo_operation(PhotoBroker& broker,
    std::string_view operation_id, std::string_view generation)
{
    if (auto host = photo_host_or_unsupported(broker); !host)
        return std::unexpected(host.error());
    return claim_photo_operation(broker, operation_id, generation);
}

// Judged by the program's clock alone, and the deadline itself is already too late: with a
// deadline at 180 s, 179.9 s is open and 180 s is not.
bool photo_operation_is_open(PhotoBroker const& broker, PhotoOperation const& operation)
{
    return operation.open.load() && broker.services().clock->now() < operation.deadline;
}

// Adds the host's clock and the broker's current handle to the open test, so an operation replaced
// by a newer begin fails too. It takes the state lock, so a caller must not already hold it.
bool photo_operation_is_current(PhotoBroker& broker, PhotoOperationHandle const& operation)
{
    if (!photo_operation_is_open(broker, *operation))
        return false;
    auto const reading = broker.services().host_clock->reading();
    // A host clock that cannot be read counts as past the deadline.
    if (!reading || *reading >= operation->monotonic_deadline)
        return false;
    auto current = broker.state().lock();
    return current && **current == operation;
}

// May run several times on one operation: a terminal phase stays as it is, and at most one cancel
// is owed. For example, a begin dropped mid-wait retires without a key and returns early; when the
// host's answer arrives late, the drain records its key and retires again, and this time the
// cancel is owed.
void retire_photo_operation(PhotoBrokerHandle const& broker, PhotoOperationHandle const& operation, PhotoPhase phase)
{
    // Closed before the signal goes out, so whoever it wakes already finds the operation not open.
    operation->open.store(false);
    operation->stop_signal.stop();
    // A poisoned state keeps its phase and files; the host is still told.
    if (auto state = operation->state.lock()) {
        if (!photo_phase_is_terminal((*state)->phase))
            (*state)->phase = phase;
        (*state)->files.clear();
    }
    auto key = recorded_photo_key(*operation);
    if (!key)
        return;
    // Reached only with a key in hand, so a retire that came before the key does not use up the
    // one cancel.
    if (operation->drain_started.exchange(true))
        return;
    auto host = photo_host(*broker);
    if (!host || !operation->executor)
        return;
    broker->host_call_flags()->owe([weak = std::weak_ptr(broker), host = std::move(*host), key = *key,
                                       executor = operation->executor] { return start_photo_cancel(weak, host, key, executor); });
}

// The key is recorded before the retire, which reads it to address the cancel. The strong handles
// keep broker and operation until a late outcome has been dealt with.
mobile_wait::DrainCallback<PhotoHostOutcome> photo_result_closure(PhotoBrokerHandle broker, PhotoOperationHandle operation)
{
    return [broker = std::move(broker), operation = std::move(operation)](PhotoHostOutcome outcome) {
        record_unused_begin_key(*operation, outcome);
        retire_photo_operation(broker, operation, PhotoPhase::cancelled);
    };
}

// Sends one request and waits for its answer. An operation that is no longer current is retired
// before the host is asked; errors after the wait are only returned, and the caller decides about
// retiring.
asio::awaitable<PhotoHostOutcome> photo_host_call(PhotoBrokerHandle broker, PhotoOperationHandle operation,
    PhotoHostRequest request, std::chrono::nanoseconds timeout)
{
    if (!photo_operation_is_current(*broker, operation)) {
        retire_photo_operation(broker, operation, PhotoPhase::expired);
        co_return refuse(PhotoErrorCode::expired);
    }
    auto host = photo_host(*broker);
    if (!host)
        co_return std::unexpected(host.error());
    auto const& services = broker->services();
    auto const wait_deadline = mobile_wait::bounded_deadline(*services.clock, timeout, operation->deadline);
    // Turns false when the broker is gone, the operation is closed or past either clock's
    // deadline, or a newer one has taken its place.
    mobile_wait::LivenessCallback liveness([weak = std::weak_ptr<PhotoBroker>(broker), operation] {
        auto alive = weak.lock();
        return alive && photo_operation_is_current(*alive, operation);
    });
    // Good for one run: the request is moved into the host call, hence the mutable lambda.
    mobile_wait::HostFactory<PhotoHostOutcome> factory = [host = *host, request = std::move(request)]() mutable {
        return host->call(std::move(request));
    };
    mobile_wait::WaitSetup setup { broker->host_call_flags(), wait_deadline, std::move(liveness), services.clock,
        services.timings.tick };

    std::optional<mobile_wait::DrainCallback<PhotoHostOutcome>> drain = photo_result_closure(broker, operation);
    // Lives in the coroutine frame, so destroying the frame during the co_await below runs the
    // destructor while it is still armed.
    DroppedWaitGuard dropped { broker, operation };
    auto outcome = co_await mobile_wait::host_call_wait<PhotoHostOutcome>(std::move(setup), std::move(factory), std::move(drain));
    dropped.armed = false;

    // Two layers: the outer value tells whether the wait got an answer, the inner one whether that
    // answer is an error.
    if (!outcome)
        co_return refuse(code_of(outcome.error()));
    if (!*outcome)
        co_return std::move(*outcome); // the host's own error, unchanged
    if (!photo_operation_is_current(*broker, operation)) {
        // Taken too late to use. The caller retires the operation by its own rule;
        // a begin answer's key is kept so that the retire reaches the host.
        record_unused_begin_key(*operation, *outcome);
        co_return refuse(PhotoErrorCode::cancelled);
    }
    co_return std::move(*outcome);
}

asio::awaitable<void> photo_expiry_task(std::weak_ptr<PhotoBroker> broker, std::weak_ptr<PhotoOperation> operation,
    mobile_wait::StopReceiver stop, mobile_wait::Deadline deadline)
{
    // Fetched first, because the broker handle is moved away below. The strong handle ends with
    // the if, so this frame does not keep the broker alive until the deadline.
    mobile_wait::ClockHandle clock;
    if (auto alive = broker.lock())
        clock = alive->services().clock;
    else
        co_return;
    // Built before the co_await: GCC 12 destroys a closure made inside a co_await twice.
    auto expiry = broker_kit::operation_expiry_task(std::move(broker), std::move(operation), std::move(stop), deadline,
        std::move(clock), [](auto const& alive_broker, auto const& alive_operation) {
            // A command may have closed the operation already; its ending then stands.
            if (alive_operation->open.load())
                retire_photo_operation(alive_broker, alive_operation, PhotoPhase::expired);
        });
    co_await std::move(expiry);
}

// Takes the broker's one slot, asks the host, then checks the answer. Refusals before the slot is
// taken leave the earlier operation untouched; failures after it retire the new one.
asio::awaitable<std::expected<PhotoBeginReceipt, PhotoError>> begin_photo_operation(PhotoBrokerHandle broker,
    std::string operation_id)
{
    if (auto host = photo_host_or_unsupported(*broker); !host)
        co_return std::unexpected(host.error());
    auto id = parse_photo_operation_id(operation_id);
    if (!id)
        co_return std::unexpected(id.error());
    auto executor = broker->services().executor_or(co_await asio::this_coro::executor);
    auto const reading = broker->services().host_clock->reading();
    if (!reading)
        co_return refuse(PhotoErrorCode::drainerStopped);
    auto const& clock = *broker->services().clock;
    auto const deadline = mobile_wait::deadline_after(clock, broker->timings.operation_lifetime);
    // Keeps the sum below from wrapping round to a small number. A reading of 5'000'000'000 gives
    // a deadline of 185'000'000'000.
    if (*reading > std::numeric_limits<std::uint64_t>::max() - photo_lifetime_ns)
        co_return refuse(PhotoErrorCode::invalidRequest);
    auto const monotonic_deadline = *reading + photo_lifetime_ns;

    auto [stop, stop_receiver] = mobile_wait::new_stop_signal();
    auto operation = std::make_shared<PhotoOperation>(deadline, std::move(stop), *id, monotonic_deadline, executor);
    PhotoOperationHandle replaced;
    {
        auto current = broker->state().lock();
        if (!current)
            co_return refuse(PhotoErrorCode::invalidRequest);
        // Test and exchange happen under one lock, so two simultaneous begins cannot both pass. A
        // set host-call flag means busy even when no operation is open.
        if ((**current && photo_operation_is_open(*broker, ***current))
            || broker->host_call_flags()->is_set(mobile_wait::HostCallFlag::hostCall))
            co_return refuse(PhotoErrorCode::busy);
        replaced = std::exchange(**current, operation);
    }
    // Only a closed or timed-out operation gets replaced. It is retired after the state lock is
    // released, since retiring takes further locks.
    if (replaced)
        retire_photo_operation(broker, replaced, PhotoPhase::expired);
    // Started before the host is asked, so the lifetime also runs while the begin call waits.
    framework::spawn_detached(executor, photo_expiry_task(broker, operation, std::move(stop_receiver), deadline));

    auto const deadline_text = std::to_string(monotonic_deadline);
    photo_request::Begin request { mobile_wait::draw_v4_uuid_text(broker->services().random_source()), mobile_wait::canonical_text(*id),
        deadline_text };
    auto const fail = [&](PhotoError error) {
        retire_photo_operation(broker, operation, PhotoPhase::failed);
        return std::unexpected(std::move(error));
    };
    auto outcome = co_await photo_host_call(broker, operation, std::move(request), broker->services().timings.wait_task);
    if (!outcome)
        co_return fail(std::move(outcome.error()));
    auto const* reply = std::get_if<photo_reply::BeginReply>(&*outcome);
    if (!reply)
        co_return fail(photo_error(PhotoErrorCode::invalidResponse));
    auto key = parse_photo_key(reply->operation_id, reply->generation);
    if (!key)
        co_return fail(std::move(key.error()));
    if (key->operation_id != operation->operation_id)
        co_return fail(photo_error(PhotoErrorCode::invalidResponse));
    {
        // Recorded before the remaining checks, so that a failure from here on can cancel the
        // operation at the host.
        auto recorded = operation->key.lock();
        if (!recorded)
            co_return fail(photo_error(PhotoErrorCode::invalidRequest));
        **recorded = *key;
    }
    auto const max_pages = photo_mode_limits(broker->mode).max_pages;
    // The host must echo the deadline exactly as sent, compared as text, and name this mode's page
    // limit.
    if (reply->deadline != deadline_text || reply->max_pages != max_pages)
        co_return fail(photo_error(PhotoErrorCode::invalidResponse));
    if (!photo_operation_is_current(*broker, operation))
        co_return fail(photo_error(PhotoErrorCode::expired));
    // Being below the deadline, this reading keeps the unsigned subtraction that follows from
    // wrapping.
    auto const now_reading = broker->services().host_clock->reading();
    if (!now_reading || *now_reading >= monotonic_deadline)
        co_return fail(photo_error(PhotoErrorCode::expired));

    // The receipt carries the shorter of the times left on the two clocks, in whole milliseconds
    // rounded down. With a deadline of 185'000'000'000 and a reading of 6'500'000'000 the host's
    // clock leaves 178'500 ms; if the program's clock leaves 178'200, that is the answer.
    auto const host_left_ms = (monotonic_deadline - *now_reading) / 1'000'000;
    auto const left = deadline.since(clock.now());
    auto const left_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
    co_return PhotoBeginReceipt { *key, max_pages, std::min(host_left_ms, left_ms) };
}

} // namespace core::photos

namespace core::photos {

// Asks for neither the enabled byte nor the busy flag, so a cancel gets through while an activate,
// status or read holds the operation.
std::expected<PhotoCancelReceipt, PhotoError> cancel_photo_operation(PhotoBrokerHandle const& broker,
    std::string_view operation_id, std::string_view generation)
{
    auto ids = parse_photo_ids(operation_id, generation);
    if (!ids)
        return std::unexpected(ids.error());
    // Ids that name no operation are no error: there is nothing left to cancel. A
    // poisoned lock is one: what it guards is unknown.
    auto operation = lookup_photo_operation(*broker, *ids);
    if (!operation)
        return std::unexpected(operation.error());
    bool cancelled = false;
    if (*operation) {
        // Read before the retire, which clears it: cancelling an open operation reports true, and
        // repeating the cancel reports false.
        cancelled = (*operation)->open.load();
        retire_photo_operation(broker, *operation, PhotoPhase::cancelled);
    }
    return PhotoCancelReceipt { *ids, cancelled };
}

} // namespace core::photos
