// The share commands beside the export ones: the same broker and operation slot, the
// share family's requests under "request", and `ShareError` answers. They keep
// their own bodies where the share family's steps differ from export's.

#include "core/native_export/command_call.hpp"
#include "core/native_export/export_content.hpp"
#include "core/native_export/export_lookup.hpp"
#include "core/native_export/export_receipts.hpp"
#include "core/native_export/export_report.hpp"
#include "core/native_export/export_waits.hpp"
#include "core/native_export/native_export_commands.hpp"
#include "core/native_export/share_steps.hpp"

#include <asio/this_coro.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace core::exporting {

namespace {

using export_call::answer;
using framework::Answer;

// What a command body works with once the read, the window guard and the version check have
// passed. It owns the request and holds its own broker handle, and each body keeps it in a local,
// so references taken from it stay valid across the awaits.
template <class Request>
struct ShareCall {
    ExportBrokerHandle broker;
    Request request;
};

// The window and broker, then the request by `read`; only then the window guard,
// then the version: checked against the pair a request names; a begin names none.
template <class Request, class Read>
std::expected<ShareCall<Request>, Answer> read_share_call(framework::Invoke const& call, Read read)
{
    framework::CommandArgs args(call);
    // Starts empty and is filled during the guarded read, through the reference given to
    // further_into. It may still be empty when that read fails, so it is dereferenced only after
    // the read_call check.
    std::optional<Request> request;
    auto read_call = broker_kit::read_guarded_call<ExportBrokerHandle>(args, "state", {}, export_call::share_guard,
        export_call::further_into(request, std::move(read)));
    if (!read_call)
        return std::unexpected(std::move(read_call.error()));
    auto& broker = *read_call->state;
    // Chosen at compile time by whether the request type has a generation member. Prepare, status,
    // present and cancel requests have one; a begin does not and is compared with 1 here, so a
    // begin with version 2 gets invalidRequest with no operation attached.
    if constexpr (requires { request->generation; }) {
        if (auto checked = check_share_version(*broker, request->version, request->operation_id, request->generation);
            !checked)
            return std::unexpected(answer(checked.error()));
    } else if (request->version != 1) {
        return std::unexpected(answer(to_share_error(export_error(ExportErrorCode::invalidRequest), nullptr)));
    }
    return ShareCall<Request> { broker, std::move(*request) };
}

// The record under "request" by its reader, which answers none when it refuses it.
template <class Request>
auto request_record(framework::Invoke const& call, std::optional<Request> (*read)(simdjson::dom::element),
    std::string_view expectation)
{
    // Captures the call by reference, so it has to run while the call is alive; read_share_call
    // uses it at once. A missing value passes on its own error text, while a record the reader
    // refuses is reported with the expectation.
    return [&call, read, expectation](framework::CommandArgs& args) -> std::expected<Request, std::string> {
        auto value = args.value("request");
        if (!value)
            return std::unexpected(value.error());
        auto request = read(*value);
        if (!request)
            return std::unexpected(export_call::unreadable(call, "request", expectation));
        return std::move(*request);
    };
}

template <class Request>
std::expected<ShareCall<Request>, Answer> read_share_request(framework::Invoke const& call,
    std::optional<Request> (*read)(simdjson::dom::element), std::string_view expectation)
{
    return read_share_call<Request>(call, request_record<Request>(call, read, expectation));
}

// The success answer of prepare, status, present and cancel. The receipt is built from the
// operation as it stands now, so callers first retire it or apply the host's report and then come
// here.
Answer share_receipt_answer(NativeExportBroker& broker, ExportOperation& operation)
{
    auto receipt = share_status_receipt(broker, operation);
    if (!receipt)
        return answer(to_share_error(receipt.error(), &operation));
    return framework::json_answer(encode_share_status_receipt(*receipt));
}

Answer share_answer(ExportError const& error, ExportOperation& operation)
{
    return answer(to_share_error(error, &operation));
}

Answer share_answer(ExportErrorCode code, ExportOperation& operation) { return share_answer(export_error(code), operation); }

// A refused claim, with the operation when one was found.
Answer refusal_answer(ClaimRefusal const& refusal) { return answer(to_share_error(refusal.error, refusal.operation.get())); }

// After the host call a failure retires by its code, then answers with the operation.
Answer share_failure(NativeExportBroker& broker, ExportOperation& operation, ExportError error)
{
    // Retiring comes first, so the error answer is built from the operation as the failure left
    // it.
    retire_after_share_failure(broker, operation, error);
    return share_answer(error, operation);
}

// The answer of a prepare or present once the host's answer was judged: a refused
// one retires by its code, an accepted one still needs the operation live.
Answer step_answer(NativeExportBroker& broker, ExportOperation& operation, bool accepted)
{
    if (!accepted)
        return share_failure(broker, operation, export_error(ExportErrorCode::invalidResponse));
    // The host may answer late, so acceptance alone is not enough: an operation that stopped being
    // live during the wait gets that error instead of a receipt.
    if (auto live = check_share_operation_live(broker, operation); !live)
        return share_failure(broker, operation, live.error());
    return share_receipt_answer(broker, operation);
}

// A share answer as its record reader takes it; none when it is no JSON or the
// reader refuses it.
template <class Record, class Read>
std::optional<Record> read_share_answer(std::string const& json, Read read)
{
    // The parsed element points into this parser, which is gone on return, so the reader must
    // return a record that owns its text and keeps no view of the JSON.
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(json).get(root))
        return std::nullopt;
    return read(root);
}

// A step that changes the operation must have been applied by the time the host
// answers; an answer without it is no valid answer.
std::shared_ptr<std::atomic<bool>> new_committed_flag() { return std::make_shared<std::atomic<bool>>(false); }

// The receipt of a cancel whose pair names no share operation: nothing is known of
// it, so whatever it was may have been shared.
std::string unknown_share_receipt(handoff::WireKey const& key)
{
    return encode_share_status_receipt(
        ShareStatusReceipt { key, std::nullopt, SharePhase::unknown, std::nullopt, std::nullopt, true, 0 });
}

} // namespace

// Reserves an operation in the broker, probes whether sharing is available, then asks the host to
// open a session and checks its echo against what was sent. The receipt carries the recorded key
// that later share commands name. Failures before the operation exists are answered without one;
// later ones carry it.
asio::awaitable<Answer> native_share_begin(framework::Invoke& call)
{
    auto taken = read_share_request<ShareBeginRequest>(call, read_share_begin_request, share_begin_request_expectation);
    if (!taken)
        co_return taken.error();
    auto const& broker = taken->broker;
    auto const& request = taken->request;
    if (auto gate = family_host_or_unsupported(*broker, ExportFamily::sharing); !gate)
        co_return answer(to_share_error(gate.error(), nullptr));
    auto operation_id = parse_export_id(request.operation_id);
    if (!operation_id)
        co_return answer(to_share_error(operation_id.error(), nullptr));
    auto begun = begin_export_operation(broker, co_await asio::this_coro::executor, *operation_id, request.document,
        ExportFamily::sharing);
    if (!begun)
        co_return answer(to_share_error(begun.error(), nullptr));
    auto const& operation = *begun;

    // Covers the early returns below, and also a coroutine destroyed while suspended, so a
    // half-begun operation does not keep its place in the broker. It has to be disarmed on the
    // path where the operation should live on.
    CancelOnDrop guard(broker, operation);
    if (auto available = co_await probe_export_availability(broker, operation); !available)
        co_return share_answer(available.error(), *operation);
    // The probe suspended this coroutine, and the operation may have expired or been replaced
    // meanwhile, so it is checked again before the host is asked for a session.
    if (!export_operation_is_current(*broker, *operation))
        co_return share_answer(ExportErrorCode::expired, *operation);

    auto const generation = mobile_wait::draw_v4_uuid(broker->services().random_source());
    // Kept in a local because it is used twice: sent to the host as decimal text, and later
    // compared as a number with the deadline in the echo.
    auto const deadline = operation->monotonic_deadline;
    // Requests and steps are named before they are awaited (see WaitSetup's note on GCC 12).
    ExportHostRequest begin_request = ExportBeginRequest { mobile_wait::canonical_text(generation),
        mobile_wait::canonical_text(operation->operation_id), std::to_string(deadline), request.document };
    // This step changes nothing in the operation, so its flag is not kept; the echo alone decides
    // here, unlike in prepare and present.
    auto step = apply_share_step(broker, operation, ShareCheckStep {}, new_committed_flag());
    auto reply = co_await share_wait_task(broker, operation, std::move(begin_request), std::move(step));
    // Retires the operation as failed and then disarms the guard, which would otherwise cancel an
    // operation that is already retired.
    auto const failed = [&](ExportError const& error) {
        retire_operation(*broker, *operation, ExportPhase::failed);
        guard.disarm();
        return share_answer(error, *operation);
    };
    if (!reply)
        co_return failed(reply.error());
    // The operation ID is matched before the key is recorded, so an echo that belongs to another
    // operation never leaves its key on this one.
    auto echo = read_share_answer<ShareBeginAnswer>(*reply, read_share_begin_answer);
    if (!echo || echo->key.operation_id != operation->operation_id)
        co_return failed(export_error(ExportErrorCode::invalidResponse));
    // The key is the host's session: recorded before the rest of the echo is
    // judged, so that the retire of a refused echo still cancels it.
    if (!record_export_key(*operation, echo->key))
        co_return failed(export_error(ExportErrorCode::invalidRequest));
    // The echo must repeat the version, the document and the exact deadline. Currentness is tested
    // again because the wait for the host may have outlasted the operation.
    if (echo->version != 1 || echo->document != request.document || echo->deadline_monotonic_nanoseconds != deadline
        || !export_operation_is_current(*broker, *operation))
        co_return failed(export_error(ExportErrorCode::invalidResponse));
    auto key = recorded_export_key(*operation);
    if (!key)
        co_return failed(key.error());
    // Zero milliseconds left counts as expired, so a begin never hands out a receipt for an
    // operation with no time to use it. The guard is still armed here, and failed retires the
    // operation itself.
    auto const remaining = remaining_ms(*broker, *operation);
    if (remaining == 0)
        co_return failed(export_error(ExportErrorCode::expired));
    // No failure path follows, so the operation may now outlive this command and wait for its
    // prepare.
    guard.disarm();
    co_return framework::json_answer(encode_share_begin_receipt({ *key, request.document, remaining }));
}

// Takes the content for a reserved operation and passes it to the host. Refusals before the host
// call, such as a wrong phase or bad content, leave the operation as it was, so the caller can try
// again; expiry retires it. Once the host has been asked, failures go through share_failure.
asio::awaitable<Answer> native_share_prepare(framework::Invoke& call)
{
    // The reader ignores the argument object and works on the call itself, which is why
    // request_record is not used here. Version and window guard are still handled by
    // read_share_call.
    auto taken = read_share_call<export_call::PrepareValues>(
        call, [&call](framework::CommandArgs&) { return export_call::read_share_prepare(call); });
    if (!taken)
        co_return taken.error();
    auto& values = taken->request;
    auto const& broker = taken->broker;
    if (auto gate = family_host_or_unsupported(*broker, ExportFamily::sharing); !gate)
        co_return answer(to_share_error(gate.error(), nullptr));
    auto claimed = claim_export_operation(*broker, values.operation_id, values.generation, ExportFamily::sharing);
    if (!claimed)
        co_return refusal_answer(claimed.error());
    auto const& operation = claimed->operation;
    // Retires as expired whatever the error says, where share_failure would choose by the error
    // code.
    auto const expire = [&](ExportError const& error) {
        retire_operation(*broker, *operation, ExportPhase::expired);
        return share_answer(error, *operation);
    };
    if (auto live = check_share_operation_live(*broker, *operation); !live)
        co_return expire(live.error());
    {
        // The braces end the lock before anything below is awaited. If the state cannot be locked,
        // the answer leaves the operation out.
        auto state = operation->state.lock();
        if (!state)
            co_return answer(to_share_error(export_error(ExportErrorCode::invalidResponse, true), nullptr));
        // Content is accepted in the reserved phase alone, so a second prepare gets busy and does
        // not disturb the first. The lock is released before share_answer is handed the operation.
        if ((*state)->phase != ExportPhase::reserved) {
            state->release();
            co_return share_answer(ExportErrorCode::busy, *operation);
        }
    }
    // Judged by the document kind fixed at begin. The result also supplies the byte length and
    // digest for the step below, and the check must come before the content is moved into the
    // request.
    auto content = check_export_content(values.content.text, operation->document.kind);
    if (!content)
        co_return share_answer(content.error(), *operation);
    // Checking a large content takes time, so the operation is tested again before the host call
    // is claimed.
    if (auto live = check_share_operation_live(*broker, *operation); !live)
        co_return expire(live.error());
    // Refused with busy when the claim cannot be had. It is moved into the wait below, so it stays
    // taken while the host works; an earlier return gives it up.
    auto host_call = claim_host_call(*broker);
    if (!host_call)
        co_return share_answer(ExportErrorCode::busy, *operation);
    auto key = recorded_export_key(*operation);
    if (!key)
        co_return share_answer(key.error(), *operation);

    // Shared between this body and the step, which may run elsewhere while this coroutine is
    // suspended; hence a shared pointer to an atomic.
    auto committed = new_committed_flag();
    ExportHostRequest prepare_request = ExportPrepareRequest { std::move(values.content), *key };
    ShareStep prepared = SharePreparedStep { content->byte_length, std::move(content->sha256) };
    auto step = apply_share_step(broker, operation, std::move(prepared), committed);
    auto reply = co_await share_wait_task(broker, operation, std::move(prepare_request), std::move(step),
        std::move(host_call));
    if (!reply)
        co_return share_failure(*broker, *operation, reply.error());
    // The host must report this same key, the preparing phase and that nothing can have been
    // shared yet. A perfect status with the flag still false means the step was not applied, and
    // is refused as invalidResponse.
    auto status = read_share_answer<ShareWireStatus>(*reply, read_share_wire_status);
    co_return step_answer(*broker, *operation,
        status && status->version == 1 && status->key == *key && status->phase == SharePhase::preparing
            && !status->may_have_shared && committed->load());
}

// Asks the host for its view and merges it into the operation before answering. There is no host
// gate and no host-call claim here, unlike in prepare and present.
asio::awaitable<Answer> native_share_status(framework::Invoke& call)
{
    auto taken = read_share_request<ShareKeyRequest>(call, read_share_key_request, share_key_request_expectation);
    if (!taken)
        co_return taken.error();
    auto const& broker = taken->broker;
    auto const& request = taken->request;
    auto claimed = claim_export_operation(*broker, request.operation_id, request.generation, ExportFamily::sharing);
    if (!claimed)
        co_return refusal_answer(claimed.error());
    auto const& operation = claimed->operation;
    // An expired operation is retired and described from the broker's own state, as a receipt and
    // not an error, without asking the host.
    if (retire_if_expired(*broker, *operation))
        co_return share_receipt_answer(*broker, *operation);
    auto key = recorded_export_key(*operation);
    if (!key)
        co_return share_answer(key.error(), *operation);

    ExportHostRequest status_request = ExportStatusRequest { *key };
    auto step = apply_share_step(broker, operation, ShareCheckStep {}, new_committed_flag());
    auto reply = co_await share_wait_task(broker, operation, std::move(status_request), std::move(step));
    if (!reply)
        co_return share_failure(*broker, *operation, reply.error());
    // The raw reply goes to the report code, which parses and applies it; a report it refuses is
    // treated like a failed host call.
    if (auto applied = apply_share_status_report(*broker, *operation, *reply); !applied)
        co_return share_failure(*broker, *operation, applied.error());
    co_return share_receipt_answer(*broker, *operation);
}

// Spends the ticket of a prepared operation to open the host's share interface. From this point
// the content may leave the app, so the host's answer is held to stricter terms than in prepare.
asio::awaitable<Answer> native_share_present(framework::Invoke& call)
{
    auto taken
        = read_share_request<SharePresentRequest>(call, read_share_present_request, share_present_request_expectation);
    if (!taken)
        co_return taken.error();
    auto const& broker = taken->broker;
    auto const& request = taken->request;
    if (auto gate = family_host_or_unsupported(*broker, ExportFamily::sharing); !gate)
        co_return answer(to_share_error(gate.error(), nullptr));
    auto claimed = claim_export_operation(*broker, request.operation_id, request.generation, ExportFamily::sharing);
    if (!claimed)
        co_return refusal_answer(claimed.error());
    auto const& operation = claimed->operation;
    auto ticket = parse_operation_id(request.ticket);
    if (!ticket)
        co_return share_answer(ExportErrorCode::invalidRequest, *operation);
    // The canonical text is used from here on for the state check, the host request and the step,
    // so all three see one spelling of the ticket.
    auto const ticket_canonical = mobile_wait::canonical_text(*ticket);
    if (auto live = check_share_operation_live(*broker, *operation); !live)
        co_return share_failure(*broker, *operation, live.error());
    auto host_call = claim_host_call(*broker);
    if (!host_call)
        co_return share_answer(ExportErrorCode::busy, *operation);
    {
        // An early refusal for a ticket that cannot be claimed, which spares the host call. The
        // lock ends with these braces, so the state can change before the step runs, and the
        // committed flag has the last word.
        auto state = operation->state.lock();
        if (!state)
            co_return answer(to_share_error(export_error(ExportErrorCode::invalidResponse, true), nullptr));
        // The host's step makes the claim; here it is only checked.
        if (!ticket_claimable(**state, ticket_canonical)) {
            state->release();
            co_return share_answer(ExportErrorCode::invalidRequest, *operation);
        }
    }
    auto key = recorded_export_key(*operation);
    if (!key)
        co_return share_answer(key.error(), *operation);

    auto committed = new_committed_flag();
    ExportHostRequest present_request = ExportPresentRequest { ticket_canonical, *key };
    ShareStep claim = SharePresentStep { ticket_canonical };
    auto step = apply_share_step(broker, operation, std::move(claim), committed);
    auto reply = co_await share_wait_task(broker, operation, std::move(present_request), std::move(step),
        std::move(host_call));
    if (!reply)
        co_return share_failure(*broker, *operation, reply.error());
    // Acceptance and may_have_shared must both be true, the reverse of prepare: an answer that
    // accepts but denies possible sharing contradicts itself and is refused.
    auto presented = read_share_answer<SharePresentAnswer>(*reply, read_share_present_answer);
    co_return step_answer(*broker, *operation,
        presented && presented->version == 1 && presented->key == *key && presented->accepted
            && presented->may_have_shared && committed->load());
}

// Retires the operation as cancelled and answers with its receipt. It needs no host gate and
// awaits nothing itself.
asio::awaitable<Answer> native_share_cancel(framework::Invoke& call)
{
    auto taken = read_share_request<ShareKeyRequest>(call, read_share_key_request, share_key_request_expectation);
    if (!taken)
        co_return taken.error();
    auto& broker = *taken->broker;
    auto const& request = taken->request;
    // Both IDs are parsed before the lookup, so malformed text is an error, while a well-formed
    // pair that matches nothing can still be echoed in the unknown receipt.
    auto id = parse_export_id(request.operation_id);
    if (!id)
        co_return answer(to_share_error(id.error(), nullptr));
    auto generation = parse_export_id(request.generation);
    if (!generation)
        co_return answer(to_share_error(generation.error(), nullptr));
    auto operation = find_operation(broker, request.operation_id, request.generation, ExportFamily::sharing);
    // An unusable lookup says nothing about whether the operation exists, so it is an error. Other
    // misses are a normal answer with the unknown phase.
    if (!operation) {
        if (operation.error().miss == LookupMiss::unusable)
            co_return answer(to_share_error(operation.error().error, nullptr));
        co_return framework::json_answer(unknown_share_receipt(handoff::WireKey { *id, *generation }));
    }
    retire_operation(broker, **operation, ExportPhase::cancelled);
    co_return share_receipt_answer(broker, **operation);
}

} // namespace core::exporting
