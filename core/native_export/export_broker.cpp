#include "core/native_export/native_export.hpp"

#include "core/broker_kit/expiry_task.hpp"
#include "core/native_mobile_wait/wait_patterns.hpp"
#include "framework/runtime.hpp"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

namespace core::exporting {

namespace {

constexpr std::uint64_t lifetime_nanoseconds = 180'000'000'000;
constexpr auto lifetime = std::chrono::nanoseconds(lifetime_nanoseconds);
constexpr std::uint64_t latest_reading = UINT64_MAX - lifetime_nanoseconds + 1; // 2^64 − 180 s
constexpr std::uint64_t platform_one_limit = std::uint64_t { 1 } << 63;

ExportError invalid_request(bool may_have = false) { return export_error(ExportErrorCode::invalidRequest, may_have); }

bool state_may_have(ExportOperation& operation)
{
    auto state = operation.state.lock();
    return !state || (*state)->may_have;
}

// Retires the operation when its deadline passes first.
asio::awaitable<void> export_expiry_task(std::weak_ptr<NativeExportBroker> broker,
    std::weak_ptr<ExportOperation> operation, mobile_wait::StopReceiver stop, mobile_wait::Deadline deadline, mobile_wait::ClockHandle clock)
{
    return broker_kit::operation_expiry_task(std::move(broker), std::move(operation), std::move(stop), deadline,
        std::move(clock), [](auto const& alive_broker, auto const& alive_operation) {
            if (alive_operation->open.load())
                retire_operation(*alive_broker, *alive_operation, ExportPhase::expired);
        });
}

} // namespace

bool ticket_claimable(ExportOperationState const& state, std::string_view ticket)
{
    return state.phase == ExportPhase::prepared && !state.claimed && state.ticket == ticket;
}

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
    auto host = broker.current_host();
    if (!host)
        return std::unexpected(invalid_request());
    if (!*host)
        return std::unexpected(export_error(ExportErrorCode::unsupported));
    return std::move(*host);
}

std::expected<void, ExportError> export_host_or_unsupported(NativeExportBroker& broker)
{
    if (broker.export_enabled != 1 || broker.platform == 2)
        return std::unexpected(export_error(ExportErrorCode::unsupported));
    if (auto host = export_host(broker); !host)
        return std::unexpected(host.error());
    return {};
}

std::expected<void, ExportError> share_host_or_unsupported(NativeExportBroker& broker)
{
    if (broker.share_enabled != 1 || broker.platform != 0)
        return std::unexpected(export_error(ExportErrorCode::unsupported));
    if (auto host = export_host(broker); !host)
        return std::unexpected(host.error());
    return {};
}

std::expected<ExportOperationHandle, ExportError> begin_export_operation(ExportBrokerHandle const& broker,
    asio::any_io_executor executor, mobile_wait::Uuid operation_id, ExportDocument document, ExportFamily family)
{
    auto const& services = broker->services();
    auto const reading = services.host_clock->reading();
    if (!reading)
        return std::unexpected(export_error(ExportErrorCode::unavailable));
    if (*reading >= latest_reading)
        return std::unexpected(invalid_request());
    auto const monotonic_deadline = *reading + lifetime_nanoseconds;
    if (broker->platform == 1 && (*reading == 0 || monotonic_deadline >= platform_one_limit))
        return std::unexpected(invalid_request());

    auto const deadline = mobile_wait::deadline_after(*services.clock, lifetime);
    auto [stop, stop_receiver] = mobile_wait::new_stop_signal();
    auto operation = std::make_shared<ExportOperation>(deadline, std::move(stop), operation_id, monotonic_deadline,
        document, family, services.executor_or(std::move(executor)));

    ExportOperationHandle replaced;
    {
        auto current = broker->state().lock();
        if (!current)
            return std::unexpected(invalid_request());
        auto& slot = **current;
        auto const live = slot && slot->open.load() && !mobile_wait::deadline_has_passed(slot->deadline, *services.clock);
        if (live || broker->host_call_flags()->is_set(mobile_wait::HostCallFlag::hostCall))
            return std::unexpected(export_error(ExportErrorCode::busy));
        replaced = std::exchange(slot, operation);
    }
    if (replaced)
        retire_operation(*broker, *replaced, ExportPhase::expired);

    framework::spawn_detached(operation->executor,
        export_expiry_task(broker, operation, std::move(stop_receiver), deadline, services.clock));
    return operation;
}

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

bool retire_if_expired(NativeExportBroker& broker, ExportOperation& operation)
{
    if (export_operation_is_current(broker, operation))
        return false;
    if (operation.open.load())
        retire_operation(broker, operation, ExportPhase::expired);
    return true;
}

std::expected<void, ExportError> check_share_operation_live(NativeExportBroker& broker, ExportOperation const& operation)
{
    if (operation.family == ExportFamily::sharing && export_operation_is_current(broker, operation))
        return {};
    return std::unexpected(export_error(ExportErrorCode::expired));
}

std::expected<mobile_wait::Uuid, ExportError> parse_export_id(std::string_view text)
{
    auto parsed = parse_operation_id(text);
    if (!parsed)
        return std::unexpected(export_error_of(parsed.error()));
    return *parsed;
}

std::expected<WireKey, ExportError> parse_export_key(std::string_view operation_id, std::string_view generation)
{
    auto id = parse_operation_id(operation_id);
    auto gen = parse_operation_id(generation);
    if (!id || !gen)
        return std::unexpected(export_error(ExportErrorCode::invalidResponse));
    return WireKey { *id, *gen };
}

std::expected<WireKey, ExportError> recorded_export_key(ExportOperation& operation)
{
    auto key = operation.key.lock();
    if (!key || !**key)
        return std::unexpected(invalid_request());
    return ***key;
}

bool record_export_key(ExportOperation& operation, WireKey const& key)
{
    auto recorded = operation.key.lock();
    if (!recorded)
        return false;
    if (!**recorded)
        **recorded = key;
    return true;
}

std::expected<ExportOperationHandle, LookupError> find_operation(NativeExportBroker& broker,
    std::string_view operation_id, std::string_view generation, ExportFamily family)
{
    auto const miss = [](bool may_have, LookupMiss kind = LookupMiss::not_found) {
        return std::unexpected(LookupError { invalid_request(may_have), kind });
    };
    auto id = parse_operation_id(operation_id);
    if (!id)
        return miss(false);
    auto gen = parse_operation_id(generation);
    if (!gen)
        return miss(false);
    ExportOperationHandle operation;
    {
        auto current = broker.state().lock();
        if (!current)
            return miss(true, LookupMiss::unusable);
        operation = **current;
    }
    // The key lock is taken only after the broker lock is released.
    if (!operation || operation->family != family)
        return miss(true);
    {
        auto key = operation->key.lock();
        if (!key)
            return miss(false, LookupMiss::unusable);
        if (!**key)
            return miss(false);
        if ((**key)->operation_id != *id || (**key)->generation != *gen)
            return miss(true);
    }
    return operation;
}

std::expected<ExportOperationHandle, ExportError> find_export_operation(NativeExportBroker& broker,
    std::string_view operation_id, std::string_view generation, ExportFamily family)
{
    auto found = find_operation(broker, operation_id, generation, family);
    if (!found)
        return std::unexpected(found.error().error);
    return std::move(*found);
}

std::expected<void, ExportError> check_export_version(NativeExportBroker& broker, std::uint8_t version,
    std::string_view operation_id, std::string_view generation)
{
    if (version == 2)
        return {};
    auto found = find_export_operation(broker, operation_id, generation, ExportFamily::exporting);
    if (!found)
        return std::unexpected(found.error());
    return std::unexpected(invalid_request(state_may_have(**found)));
}

std::expected<void, ShareError> check_share_version(NativeExportBroker& broker, std::uint8_t version,
    std::string_view operation_id, std::string_view generation)
{
    if (version == 1)
        return {};
    auto found = find_export_operation(broker, operation_id, generation, ExportFamily::sharing);
    if (!found)
        return std::unexpected(to_share_error(found.error(), nullptr));
    return std::unexpected(to_share_error(invalid_request(), found->get()));
}

void retire_operation(NativeExportBroker& broker, ExportOperation& operation, ExportPhase final_phase)
{
    operation.open.store(false);
    operation.send_stop();
    if (auto state = operation.state.lock()) {
        auto& s = **state;
        if (is_open_phase(s.phase)) {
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
    WireKey key;
    ExportFamily family;
    asio::any_io_executor executor;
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
        mobile_wait::HostFactory<ExportHostAnswer> cancel = [host = order.host, key = order.key] {
            return host->request(ExportCancelRequest { key });
        };
        return mobile_wait::start_owed_retire_drain<ExportHostAnswer>(order.executor, broker->host_call_flags(), timeout,
            std::move(cancel), std::nullopt, std::nullopt, services.clock, services.timings.tick);
    }
    // The cancel's own deadline, which the share host checks through the callback.
    ShareStepCallback within_deadline
        = [clock = services.clock, deadline = mobile_wait::deadline_after(*services.clock, timeout)]() -> std::expected<void, ExportError> {
        if (mobile_wait::deadline_has_passed(deadline, *clock))
            return std::unexpected(export_error(ExportErrorCode::expired));
        return {};
    };
    mobile_wait::HostFactory<ShareHostAnswer> cancel = [host = order.host, key = order.key, step = std::move(within_deadline)] {
        return host->share(ExportCancelRequest { key }, step);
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
    auto key = recorded_export_key(operation);
    if (!key)
        return;
    bool clear = false;
    if (!operation.drain_started.compare_exchange_strong(clear, true))
        return;
    auto host = broker.current_host();
    if (!host || !*host)
        return;
    CancelOrder order { std::move(*host), *key, operation.family, operation.executor, operation.weak_from_this() };
    broker.host_call_flags()->owe(
        [weak = broker.weak_from_this(), order = std::move(order)] { return start_cancel_drain(weak, order); });
}

std::optional<WireKey> read_share_key(simdjson::dom::element answer)
{
    simdjson::dom::object object;
    if (answer.get_object().get(object))
        return std::nullopt;
    std::uint64_t version = 0;
    std::string_view family;
    simdjson::dom::element key;
    if (object["version"].get_uint64().get(version) || version != 1 || object["family"].get_string().get(family)
        || family != share_family_name || object["key"].get(key))
        return std::nullopt;
    return handoff::read_wire_key(key);
}

namespace {

// The share answer's key and whether it says the data may have left; none when the
// text is no JSON.
struct ShareAnswerMarks {
    std::optional<WireKey> key;
    bool may_have_shared = false;
};

std::optional<ShareAnswerMarks> read_share_marks(std::string_view answer_json)
{
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(answer_json.data(), answer_json.size()).get(root))
        return std::nullopt;
    bool said = false;
    simdjson::dom::object object;
    if (!root.get_object().get(object)) {
        bool flag = false;
        said = !object["mayHaveShared"].get_bool().get(flag) && flag;
    }
    return ShareAnswerMarks { read_share_key(root), said };
}

} // namespace

void note_may_have_shared(ExportOperation& operation, std::string_view answer_json)
{
    if (operation.family != ExportFamily::sharing)
        return;
    auto marks = read_share_marks(answer_json);
    if (!marks || !marks->may_have_shared || !marks->key)
        return;
    auto recorded = recorded_export_key(operation);
    if (!recorded || *recorded != *marks->key)
        return;
    auto state = operation.state.lock();
    if (!state)
        return;
    auto& s = **state;
    s.may_have = true;
    s.ticket.reset();
    if (!is_open_phase(s.phase))
        s.phase = ExportPhase::unknown;
}

void record_share_key(ExportOperation& operation, std::string_view answer_json)
{
    if (operation.family != ExportFamily::sharing)
        return;
    auto marks = read_share_marks(answer_json);
    if (marks && marks->key && marks->key->operation_id == operation.operation_id)
        (void)record_export_key(operation, *marks->key);
}

ShareStepCallback apply_share_step(std::weak_ptr<NativeExportBroker> broker, std::weak_ptr<ExportOperation> operation,
    ShareStep step, std::shared_ptr<std::atomic<bool>> committed)
{
    return [broker = std::move(broker), operation = std::move(operation), step = std::move(step),
               committed = std::move(committed)]() -> std::expected<void, ExportError> {
        auto alive_broker = broker.lock();
        auto alive = operation.lock();
        if (!alive_broker || !alive)
            return std::unexpected(export_error(ExportErrorCode::expired));
        if (auto live = check_share_operation_live(*alive_broker, *alive); !live)
            return live;
        if (std::holds_alternative<ShareCheckStep>(step))
            return {};
        // The host may call back from inside a broker call; never wait for the lock.
        auto state = alive->state.try_lock();
        if (!state)
            return std::unexpected(export_error(state.error() == framework::TryLockRefusal::WouldBlock
                    ? ExportErrorCode::busy
                    : ExportErrorCode::invalidResponse));
        auto& s = **state;
        if (!alive->open.load() || mobile_wait::deadline_has_passed(alive->deadline, *alive_broker->services().clock))
            return std::unexpected(export_error(ExportErrorCode::expired));
        bool applied = false;
        if (auto const* prepared = std::get_if<SharePreparedStep>(&step)) {
            applied = s.phase == ExportPhase::reserved && !s.claimed;
            if (applied) {
                s.expected_byte_length = prepared->byte_length;
                s.expected_digest = prepared->sha256;
                s.phase = ExportPhase::preparing;
            }
        } else if (auto const* present = std::get_if<SharePresentStep>(&step)) {
            applied = claim_ticket(s, present->ticket);
        }
        if (!applied)
            return std::unexpected(export_error(ExportErrorCode::busy));
        committed->store(true);
        return {};
    };
}

void export_result_closure(NativeExportBroker& broker, ExportOperation& operation, ExportHostAnswer const& answer)
{
    auto const key_of = [&]() -> WireKeyText const* {
        if (!answer)
            return nullptr;
        if (auto const* form0 = std::get_if<ExportBeginAnswer>(&*answer); form0 && broker.platform == 0)
            return &form0->key;
        if (auto const* form1 = std::get_if<ExportCsvBeginAnswer>(&*answer); form1 && broker.platform == 1)
            return &form1->key;
        return nullptr;
    };
    if (auto const* key = key_of()) {
        if (auto parsed = parse_export_key(key->operation_id, key->generation);
            parsed && parsed->operation_id == operation.operation_id)
            (void)record_export_key(operation, *parsed);
    }
    retire_operation(broker, operation, ExportPhase::cancelled);
}

void share_step_drain(NativeExportBroker& broker, ExportOperation& operation, ShareHostAnswer const& answer)
{
    if (answer) {
        record_share_key(operation, *answer);
        note_may_have_shared(operation, *answer);
    }
    retire_operation(broker, operation, ExportPhase::cancelled);
}

void apply_operation_may_have(ExportOperation& operation, ExportError& error)
{
    error.may_have_exported = state_may_have(operation);
}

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
    apply_operation_may_have(operation, error);
}

std::uint64_t remaining_ms(NativeExportBroker& broker, ExportOperation const& operation)
{
    auto const& services = broker.services();
    auto const reading = services.host_clock->reading();
    std::uint64_t const by_host = !reading ? 0
        : *reading >= operation.monotonic_deadline ? 0
                                                   : (operation.monotonic_deadline - *reading) / 1'000'000;
    auto const left = operation.deadline.since(services.clock->now());
    auto const by_clock = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
    return std::min(by_host, by_clock);
}

namespace {

// The receipt as the operation holds it, read under the state lock; the time left
// is the caller's to fill in.
std::expected<ExportStatusReceipt, ExportError> read_receipt(ExportOperation& operation)
{
    auto key = recorded_export_key(operation);
    if (!key)
        return std::unexpected(key.error());
    auto state = operation.state.lock();
    if (!state)
        return std::unexpected(invalid_request());
    auto const& s = **state;
    return ExportStatusReceipt { *key, s.document_known ? std::optional(operation.document) : std::nullopt, s.phase, s.ticket,
        s.metadata, s.may_have, 0 };
}

} // namespace

std::expected<ExportStatusReceipt, ExportError> export_status_receipt(NativeExportBroker& broker, ExportOperation& operation)
{
    auto receipt = read_receipt(operation);
    if (receipt && is_open_phase(receipt->phase))
        receipt->remaining_ms = remaining_ms(broker, operation);
    return receipt;
}

std::expected<ShareStatusReceipt, ExportError> share_status_receipt(NativeExportBroker& broker, ExportOperation& operation)
{
    if (operation.family != ExportFamily::sharing)
        return std::unexpected(invalid_request());
    if (operation.open.load() && !export_operation_is_current(broker, operation))
        retire_operation(broker, operation, ExportPhase::expired);
    if (operation.open.load() && remaining_ms(broker, operation) == 0)
        retire_operation(broker, operation, ExportPhase::expired);

    auto const build = [&](bool with_time) -> std::expected<ShareStatusReceipt, ExportError> {
        auto view = read_receipt(operation);
        if (!view)
            return std::unexpected(view.error());
        auto const phase = share_phase_of(view->phase);
        if (!phase)
            return std::unexpected(export_error(ExportErrorCode::invalidResponse));
        auto ticket = *phase == SharePhase::prepared && !view->may_have ? std::move(view->ticket) : std::nullopt;
        ShareStatusReceipt receipt { view->key, view->document, *phase, std::move(ticket), std::move(view->metadata),
            view->may_have, 0 };
        if (with_time && is_open_phase(view->phase))
            receipt.remaining_ms = remaining_ms(broker, operation);
        return receipt;
    };

    auto receipt = build(true);
    if (!receipt || !is_open_phase(export_phase_of(receipt->phase)))
        return receipt;
    auto const again = remaining_ms(broker, operation);
    if (again != 0 && export_operation_is_current(broker, operation)) {
        receipt->remaining_ms = std::min(receipt->remaining_ms, again);
        return receipt;
    }
    retire_operation(broker, operation, ExportPhase::expired);
    return build(false);
}

std::expected<ClaimedOperation, ClaimRefusal> claim_export_operation(NativeExportBroker& broker,
    std::string_view operation_id, std::string_view generation, ExportFamily family)
{
    auto found = find_export_operation(broker, operation_id, generation, family);
    if (!found)
        return std::unexpected(ClaimRefusal { found.error(), nullptr });
    auto busy = mobile_wait::ClaimedFlag::claim(*found, (*found)->busy);
    if (!busy)
        return std::unexpected(ClaimRefusal { export_error(ExportErrorCode::busy), std::move(*found) });
    return ClaimedOperation { std::move(*found), std::move(*busy) };
}

} // namespace core::exporting
