/*
 * Answers a window's export commands: the capabilities of both families, then begin, prepare,
 * status, present and cancel for one operation. Each reads its arguments through a guarded call,
 * and the later steps find their operation by id and generation. Begin reserves the operation and
 * records the host's key; prepare needs the phase reserved and moves it to preparing; present has
 * to claim a ticket before it calls the host. Phase and may_have flag are shared between commands
 * and read under the operation's state lock. A host step that fails normally retires the operation
 * before the error is answered.
 */
#include "core/native_export/native_export_commands.hpp"

#include "core/native_export/command_call.hpp"
#include "core/native_export/export_content.hpp"
#include "core/native_export/export_lookup.hpp"
#include "core/native_export/export_receipts.hpp"
#include "core/native_export/export_report.hpp"
#include "core/native_export/export_waits.hpp"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <string>

namespace core::exporting {

namespace {

using export_call::answer;
using framework::Answer;

// An export command's values after the broker: `version`, then its texts.
template <std::size_t N>
auto version_then_texts(std::uint8_t& version, std::array<std::string, N>& texts, std::array<std::string_view, N> const& keys)
{
    // The closure writes through references, so `version`, `texts` and `keys` must outlive the
    // guarded read that runs it, as they do in read_key_call.
    return [&version, &texts, &keys](framework::CommandArgs& args) -> std::expected<void, std::string> {
        auto read = args.unsigned_byte("version");
        if (!read)
            return std::unexpected(read.error());
        version = *read;
        // Reading stops at the first text that fails, so with several bad arguments the earliest
        // in `keys` is the one answered.
        for (std::size_t i = 0; i < N; ++i) {
            auto text = args.string(keys[i]);
            if (!text)
                return std::unexpected(text.error());
            texts[i] = std::move(*text);
        }
        return {};
    };
}

// The window and broker, `version`, then the texts; only then the window guard,
// then the version, which looks the pair up when it is wrong.
template <std::size_t N>
std::expected<broker_kit::Call<ExportBrokerHandle, N>, Answer> read_key_call(framework::Invoke const& call, std::array<std::string_view, N> const& keys)
{
    framework::CommandArgs args(call);
    std::uint8_t version = 0;
    std::array<std::string, N> texts;
    auto read = broker_kit::read_guarded_call<ExportBrokerHandle>(args, "state", {}, export_call::export_guard,
        version_then_texts(version, texts, keys));
    if (!read)
        return std::unexpected(std::move(read.error()));
    // The texts are moved into the result only after this check has used the first two.
    if (auto checked = check_export_version(**read->state, version, texts[0], texts[1]); !checked)
        return std::unexpected(answer(checked.error()));
    return broker_kit::Call<ExportBrokerHandle, N> { read->window, read->state, std::move(texts) };
}

// The order matters: read_key_call takes the first two texts as the id and generation to look up,
// and the commands unpack the texts by position. A new list has to begin with the same pair.
constexpr std::array<std::string_view, 2> key_texts { "operationId", "generation" };
constexpr std::array<std::string_view, 3> present_texts { "operationId", "generation", "ticket" };

// A receipt that could not be built is answered as its own error, so callers can pass the result
// of export_status_receipt straight in.
Answer receipt_answer(std::expected<ExportStatusReceipt, ExportError> const& receipt)
{
    if (!receipt)
        return answer(receipt.error());
    return framework::json_answer(encode_status_receipt(*receipt));
}

// The answers of a key command past its lookup, once it holds the busy flag.
Answer answer_with_flag(ExportOperation& operation, ExportErrorCode code)
{
    return answer(with_operation_may_have(operation, export_error(code)));
}

// A refused claim: the lookup's error as it is, busy with the operation's flag.
Answer refusal_answer(ClaimRefusal const& refusal)
{
    if (!refusal.operation)
        return answer(refusal.error);
    return answer(with_operation_may_have(*refusal.operation, refusal.error));
}

// A host answer's key must parse and equal the recorded key (whose own error is
// answered as it is).
std::expected<void, ExportError> check_answer_key(ExportOperation& operation, handoff::WireKeyText const& key)
{
    auto parsed = parse_export_key(key.operation_id, key.generation);
    if (!parsed)
        return std::unexpected(parsed.error());
    auto recorded = recorded_export_key(operation);
    if (!recorded)
        return std::unexpected(recorded.error());
    // A well-formed key is not enough: one that belongs to another operation or generation means
    // that the host answered about something else.
    if (*parsed != *recorded)
        return std::unexpected(export_error(ExportErrorCode::invalidResponse));
    return {};
}

// The acknowledgement of a prepare or present: version 2, the recorded key, accepted.
template <class Acknowledgement>
std::expected<void, ExportError> check_acknowledgement(ExportOperation& operation, ExportHostReply const& reply)
{
    // Type and version are tested first, the key second and `accepted` last, so the host's yes or
    // no counts only once it is known to concern this operation. A key error keeps its own code;
    // the other failures are invalidResponse.
    auto const* acknowledgement = std::get_if<Acknowledgement>(&reply);
    if (!acknowledgement || acknowledgement->version != 2)
        return std::unexpected(export_error(ExportErrorCode::invalidResponse));
    if (auto key = check_answer_key(operation, acknowledgement->key); !key)
        return key;
    if (!acknowledgement->accepted)
        return std::unexpected(export_error(ExportErrorCode::invalidResponse));
    return {};
}

// Runs a prepare or present through the wait task and answers the receipt once
// the host acknowledged it; a failure first retires with `failure_phase`.
template <class Acknowledgement>
asio::awaitable<Answer> acknowledged_step(ExportBrokerHandle broker, ExportOperationHandle operation,
    ExportHostRequest request, mobile_wait::ClaimedFlag host_call, ExportPhase failure_phase)
{
    // The claimed host-call byte travels into the wait with the request, so the step does not give
    // it up between claiming and calling.
    auto reply = co_await export_wait_task(broker, operation, std::move(request), std::move(host_call));
    // Used for a failed wait, a bad acknowledgement and a receipt that cannot be built. The wait
    // has already disarmed its own guard by then, so this is where the operation ends, and the
    // flag is read after the retire.
    auto const failed = [&](ExportError error) {
        retire_operation(*broker, *operation, failure_phase);
        return answer(with_operation_may_have(*operation, error));
    };
    if (!reply)
        co_return failed(reply.error());
    if (auto acknowledged = check_acknowledgement<Acknowledgement>(*operation, *reply); !acknowledged)
        co_return failed(acknowledged.error());
    auto receipt = export_status_receipt(*broker, *operation);
    if (!receipt)
        co_return failed(receipt.error());
    co_return receipt_answer(receipt);
}

// Form 1's deadline: 1 to 19 ASCII digits, not "0", below 2^63, written back in decimal.
std::optional<std::string> csv_deadline_text(std::string_view digits)
{
    // The length limit keeps the sum below from overflowing: the largest 19-digit text,
    // 9999999999999999999, still fits in 64 unsigned bits, whose maximum is 18446744073709551615.
    if (digits.empty() || digits.size() > 19 || digits == "0"
        || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits)
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // 19 digits can still exceed the signed range: 9223372036854775807 passes, 9223372036854775808
    // gives none.
    if (value >= std::uint64_t { 1 } << 63)
        return std::nullopt;
    // Writing the number back drops leading zeros, so "0042" becomes "42" and can be compared as
    // text with std::to_string of the operation's deadline.
    return std::to_string(value);
}

// What a begin answer says of the operation, in the terms the checks compare.
struct BeginEcho {
    // Points into the reply it was read from, so the reply must outlive the echo.
    handoff::WireKeyText const* key = nullptr;
    std::optional<std::string> deadline; // none: form 1's digits did not read
    DocumentKind kind = DocumentKind::pdf;
    std::uint8_t title = 0;
    std::uint8_t version = 0;
};

std::optional<BeginEcho> begin_echo(ExportPlatform platform, ExportHostReply const& reply)
{
    // Each form counts only on its own platform. A reply that matches neither pairing gives no
    // echo, which accept_begin_echo answers as invalidResponse.
    if (auto const* form0 = std::get_if<ExportBeginAnswer>(&reply); form0 && platform == ExportPlatform::pdfAndCsv)
        return BeginEcho { &form0->key, form0->deadline, form0->kind, form0->title, form0->version };
    // The kind is not taken from the answer but set to csv, the only kind native_export_begin lets
    // through on this platform.
    if (auto const* form1 = std::get_if<ExportCsvBeginAnswer>(&reply); form1 && platform == ExportPlatform::csvOnly)
        return BeginEcho { &form1->key, csv_deadline_text(form1->deadline_digits), DocumentKind::csv, form1->title,
            form1->version };
    return std::nullopt;
}

// Checks the host's echo of a begin and records its key. The receipt's time left
// is the caller's to read.
std::expected<handoff::WireKey, ExportError> accept_begin_echo(NativeExportBroker& broker, ExportOperation& operation,
    ExportHostReply const& reply)
{
    auto const invalid = std::unexpected(export_error(ExportErrorCode::invalidResponse));
    auto echo = begin_echo(broker.platform, reply);
    if (!echo)
        return invalid;
    auto key = parse_export_key(echo->key->operation_id, echo->key->generation);
    if (!key)
        return std::unexpected(key.error());
    // Comes before the recording, so a key with a foreign operation id never reaches this
    // operation.
    if (key->operation_id != operation.operation_id)
        return invalid;
    // Recorded before the rest of the echo is compared: if the deadline, version, kind or title
    // turns out wrong, the caller retires the operation, and the retire needs the key to tell the
    // host.
    if (!record_export_key(operation, *key))
        return std::unexpected(export_error(ExportErrorCode::invalidRequest));
    // The deadline is compared as decimal text: with a monotonic_deadline of 90000 the host must
    // have echoed "90000", and a CSV answer of "090000" was already brought to that form. The test
    // for a missing deadline stands first because the text is dereferenced later in the same
    // condition. The operation must also still be current, as it can end between the host's answer
    // and this point.
    if (!echo->deadline || echo->version != 2 || echo->kind != operation.document.kind
        || echo->title != operation.document.title || *echo->deadline != std::to_string(operation.monotonic_deadline)
        || !export_operation_is_current(broker, operation))
        return invalid;
    // Reads the key back from the operation, so the receipt carries the key that later commands
    // are compared with.
    return recorded_export_key(operation);
}

// The capability commands differ only in their family: its guard's refusal and
// its host gate.
template <ExportFamily Family>
asio::awaitable<Answer> capabilities(framework::Invoke& call)
{
    auto const& guard = Family == ExportFamily::exporting ? export_call::export_guard : export_call::share_guard;
    framework::CommandArgs args(call);
    auto read = broker_kit::read_guarded_call<ExportBrokerHandle>(args, "state", {}, guard);
    if (!read)
        co_return std::move(read.error());
    // A probe that fails is not an error of this command: past the guard it answers with
    // capabilities, whose flags then stay false.
    auto const capabilities = co_await probe_export_capabilities(*read->state, Family);
    co_return framework::json_answer(encode_export_capabilities(capabilities));
}

// A begin's values after the broker: `version`, `operationId`, then the document.
struct BeginValues {
    std::uint8_t version = 0;
    std::string operation_id;
    ExportDocument document;
};

std::expected<BeginValues, std::string> read_begin_values(framework::Invoke const& call, framework::CommandArgs& args)
{
    // The values are read in a fixed order and the first failure is returned, so a bad version
    // hides a bad id or document.
    auto version = args.unsigned_byte("version");
    if (!version)
        return std::unexpected(version.error());
    auto id = args.string("operationId");
    if (!id)
        return std::unexpected(id.error());
    auto document_value = args.value("document");
    if (!document_value)
        return std::unexpected(document_value.error());
    auto document = read_export_document(*document_value);
    // The reader's own failure is not passed on; the message is built from the argument's name and
    // the expected form.
    if (!document)
        return std::unexpected(export_call::unreadable(call, "document", export_document_expectation));
    return BeginValues { *version, std::move(*id), *document };
}

} // namespace

// `call` is passed on by reference into a coroutine, so the invoke has to stay alive until the
// returned awaitable has finished. The same holds for the commands below.
asio::awaitable<Answer> native_export_capabilities(framework::Invoke& call) { return capabilities<ExportFamily::exporting>(call); }
asio::awaitable<Answer> native_share_capabilities(framework::Invoke& call) { return capabilities<ExportFamily::sharing>(call); }

asio::awaitable<Answer> native_export_begin(framework::Invoke& call)
{
    framework::CommandArgs args(call);
    std::optional<BeginValues> values;
    // `values` is filled during the guarded read, so it may be dereferenced only after `read` has
    // been found to hold a value.
    auto read = broker_kit::read_guarded_call<ExportBrokerHandle>(args, "state", {}, export_call::export_guard,
        export_call::further_into(values, [&call](framework::CommandArgs& more) { return read_begin_values(call, more); }));
    if (!read)
        co_return std::move(read.error());

    auto const& broker = *read->state;
    auto const& document = values->document;
    // There is no operation to look up yet, so the version is tested directly and not through
    // check_export_version. Refusals from here to begin_export_operation leave nothing behind that
    // would need retiring.
    if (values->version != 2)
        co_return answer(export_error(ExportErrorCode::invalidRequest));
    // pdfAndCsv takes either kind and csvOnly just CSV: a PDF on a csvOnly broker is answered as
    // unsupported before an operation is reserved.
    if (!(broker->platform == ExportPlatform::pdfAndCsv
            || (broker->platform == ExportPlatform::csvOnly && document.kind == DocumentKind::csv)))
        co_return answer(export_error(ExportErrorCode::unsupported));
    if (auto gate = family_host_or_unsupported(*broker, ExportFamily::exporting); !gate)
        co_return answer(gate.error());
    auto operation_id = parse_export_id(values->operation_id);
    if (!operation_id)
        co_return answer(operation_id.error());
    auto begun = begin_export_operation(broker, co_await asio::this_coro::executor, *operation_id, document,
        ExportFamily::exporting);
    if (!begun)
        co_return answer(begun.error());
    auto const& operation = *begun;

    // From here a failure, or the caller going away, retires the operation.
    CancelOnDrop guard(broker, operation);
    // Returning here leaves the guard armed, so the reserved operation is retired as cancelled.
    // The check after it relies on the same guard.
    if (auto available = co_await probe_export_availability(broker, operation); !available)
        co_return answer(available.error());
    if (!export_operation_is_current(*broker, *operation))
        co_return answer(export_error(ExportErrorCode::expired));

    auto const generation = mobile_wait::draw_v4_uuid(broker->services().random_source());
    // Requests are named before they are awaited (see WaitSetup's note on GCC 12).
    ExportHostRequest request = ExportBeginRequest { mobile_wait::canonical_text(generation), mobile_wait::canonical_text(operation->operation_id),
        std::to_string(operation->monotonic_deadline), document };
    auto reply = co_await export_wait_task(broker, operation, std::move(request));
    // Retires as failed first and then disarms the guard, so that the guard does not follow with a
    // second retire as cancelled.
    auto const failed = [&](ExportError const& error) {
        retire_operation(*broker, *operation, ExportPhase::failed);
        guard.disarm();
        return answer(error);
    };
    if (!reply)
        co_return failed(reply.error());
    auto key = accept_begin_echo(*broker, *operation, *reply);
    if (!key)
        co_return failed(key.error());
    // Read after the echo was accepted, so the receipt does not count time already spent on the
    // host. Nothing left means the deadline has passed, and a receipt would name an operation that
    // can no longer be used.
    auto const remaining = remaining_ms(*broker, *operation);
    if (remaining == 0)
        co_return failed(export_error(ExportErrorCode::expired));
    // From here the operation outlives the command: later calls reach it with the key in this
    // receipt.
    guard.disarm();
    co_return framework::json_answer(encode_begin_receipt({ *key, document, remaining }));
}

asio::awaitable<Answer> native_export_prepare(framework::Invoke& call)
{
    framework::CommandArgs args(call);
    std::optional<export_call::PrepareValues> values;
    auto read = broker_kit::read_guarded_call<ExportBrokerHandle>(args, "state", {}, export_call::export_guard,
        export_call::further_into(values, [&call](framework::CommandArgs&) { return export_call::read_export_prepare(call); }));
    if (!read)
        co_return std::move(read.error());
    auto const& broker = *read->state;
    if (auto checked = check_export_version(*broker, values->version, values->operation_id, values->generation); !checked)
        co_return answer(checked.error());

    // Tested before the claim, so a closed gate does not touch the operation's busy flag.
    if (auto gate = family_host_or_unsupported(*broker, ExportFamily::exporting); !gate)
        co_return answer(gate.error());
    // `claimed` must stay in scope until the host step at the end has finished, because it holds
    // the operation's busy flag against other commands that claim.
    auto claimed = claim_export_operation(*broker, values->operation_id, values->generation, ExportFamily::exporting);
    if (!claimed)
        co_return refusal_answer(claimed.error());
    auto const& operation = claimed->operation;
    // The retire comes before the answer is built, so the flag in the answer is the one the
    // operation has after it ended.
    auto const expire = [&] {
        retire_operation(*broker, *operation, ExportPhase::expired);
        return answer_with_flag(*operation, ExportErrorCode::expired);
    };
    if (!export_operation_is_current(*broker, *operation))
        co_return expire();
    {
        // A first look at the phase turns away a repeated prepare before its content is checked
        // and hashed. The block releases the lock before that work starts.
        auto state = operation->state.lock();
        if (!state)
            co_return answer(export_error(ExportErrorCode::invalidRequest));
        if ((*state)->phase != ExportPhase::reserved)
            co_return answer(export_error(ExportErrorCode::invalidRequest, (*state)->may_have));
    }
    // Content that fails its check does not retire the operation. The phase is still reserved, so
    // another prepare can follow while the deadline lasts.
    auto content = check_export_content(values->content.text, operation->document.kind);
    if (!content)
        co_return answer(content.error());
    // Asked again because the deadline can pass while the content is being checked.
    if (!export_operation_is_current(*broker, *operation))
        co_return expire();
    // The host-call byte is claimed, not only tested, before the phase moves: a
    // probe starting in between cannot make the host call busy after the move.
    auto host_call = claim_host_call(*broker);
    // Busy is answered before the phase has moved, so the same prepare can simply be sent again.
    if (!host_call)
        co_return answer(export_error(ExportErrorCode::busy));
    {
        // The second look and the move to preparing share one hold of the lock, so no other holder
        // can change the phase between them.
        auto state = operation->state.lock();
        if (!state)
            co_return answer(export_error(ExportErrorCode::invalidRequest));
        auto& s = **state;
        // A cancel or expiry may have retired the operation since the first look.
        if (s.phase != ExportPhase::reserved || !operation->open.load())
            co_return answer(export_error(ExportErrorCode::invalidRequest, s.may_have));
        // Length, digest and phase are set in the same hold: whoever sees preparing under the lock
        // also sees the values that belong to it.
        s.expected_byte_length = content->byte_length;
        s.expected_digest = std::move(content->sha256);
        s.phase = ExportPhase::preparing;
    }
    auto key = recorded_export_key(*operation);
    if (!key)
        co_return answer(key.error());

    // The content is moved out of `values` here, so nothing after this line may read it.
    ExportHostRequest request = ExportPrepareRequest { std::move(values->content), *key };
    co_return co_await acknowledged_step<ExportPrepareAnswer>(broker, operation, std::move(request),
        std::move(*host_call), ExportPhase::failed);
}

asio::awaitable<Answer> native_export_status(framework::Invoke& call)
{
    auto taken = read_key_call(call, key_texts);
    if (!taken)
        co_return taken.error();
    auto const& broker = *taken->state;
    auto const& [id, generation] = taken->texts;
    auto claimed = claim_export_operation(*broker, id, generation, ExportFamily::exporting);
    if (!claimed)
        co_return refusal_answer(claimed.error());
    auto const& operation = claimed->operation;
    // An expired operation, or exporting switched off, is answered from what the broker already
    // knows. No host call is made, so the window still learns the state when the host may not be
    // asked.
    if (retire_if_expired(*broker, *operation) || broker->export_enabled == 0)
        co_return receipt_answer(export_status_receipt(*broker, *operation));
    auto key = recorded_export_key(*operation);
    if (!key)
        co_return answer(key.error());

    ExportHostRequest request = ExportStatusRequest { *key };
    auto reply = co_await export_wait_task(broker, operation, std::move(request));
    auto const failed = [&](ExportError error) {
        retire_operation(*broker, *operation, ExportPhase::failed);
        return answer(with_operation_may_have(*operation, error));
    };
    if (!reply) {
        // Unlike prepare and present, status claims no host-call byte beforehand, so its wait can
        // find the byte taken. That says nothing about the export itself, so the operation stays
        // as it was and status can be asked again.
        if (reply.error().code == ExportErrorCode::busy)
            co_return answer(reply.error());
        co_return failed(reply.error());
    }
    // Starts out as invalidResponse, so a reply of another type, or a report in the other
    // platform's form, ends in the retire below without a branch of its own.
    std::expected<void, ExportError> applied = std::unexpected(export_error(ExportErrorCode::invalidResponse));
    if (auto* report = std::get_if<ExportStatusReport>(&*reply); report && broker->platform == ExportPlatform::pdfAndCsv) {
        applied = apply_export_status_report(*broker, *operation, std::move(*report));
    } else if (auto* csv = std::get_if<ExportCsvStatusReport>(&*reply); csv && broker->platform == ExportPlatform::csvOnly) {
        // Both platforms end in apply_export_status_report; a CSV report only takes the conversion
        // first. A refused conversion is stored in `applied`, so its code decides below whether
        // the operation is retired.
        auto converted = convert_csv_status_report(*broker, *operation, std::move(*csv));
        applied = converted ? apply_export_status_report(*broker, *operation, std::move(*converted))
                            : std::unexpected(converted.error());
    }
    // Only a report that fails verification retires the operation; a state that
    // cannot be read or an operation that ended meanwhile is answered as it is.
    if (!applied && applied.error().code == ExportErrorCode::invalidResponse)
        co_return failed(applied.error());
    if (!applied)
        co_return answer(applied.error());
    // Built after the report was applied, so the receipt shows the state the report led to.
    co_return receipt_answer(export_status_receipt(*broker, *operation));
}

asio::awaitable<Answer> native_export_present(framework::Invoke& call)
{
    auto taken = read_key_call(call, present_texts);
    if (!taken)
        co_return taken.error();
    auto const& broker = *taken->state;
    auto const& [id, generation, ticket_text] = taken->texts;
    // Like prepare, present tests the gate before it claims, so a refusal leaves the busy flag and
    // the ticket alone.
    if (auto gate = family_host_or_unsupported(*broker, ExportFamily::exporting); !gate)
        co_return answer(gate.error());
    auto claimed = claim_export_operation(*broker, id, generation, ExportFamily::exporting);
    if (!claimed)
        co_return refusal_answer(claimed.error());
    auto const& operation = claimed->operation;
    // Parsed after the claim so that the refusal can carry the operation's flag. A malformed
    // ticket does not retire the operation.
    auto ticket = parse_operation_id(ticket_text);
    if (!ticket)
        co_return answer_with_flag(*operation, ExportErrorCode::invalidRequest);
    // This text, not the caller's spelling, is used both for the claim and in the host request, so
    // the two cannot differ.
    auto const ticket_canonical = mobile_wait::canonical_text(*ticket);
    if (!export_operation_is_current(*broker, *operation)) {
        retire_operation(*broker, *operation, ExportPhase::expired);
        co_return answer_with_flag(*operation, ExportErrorCode::expired);
    }
    // Claimed before the ticket, so that a busy host call never meets a claim.
    auto host_call = claim_host_call(*broker);
    // No ticket has been claimed yet, so after busy the same ticket can be presented again.
    if (!host_call)
        co_return answer_with_flag(*operation, ExportErrorCode::busy);
    {
        auto state = operation->state.lock();
        if (!state)
            co_return answer(export_error(ExportErrorCode::invalidRequest));
        // The claim and the flag in its refusal are handled in one hold of the lock. A refused
        // ticket leaves the operation open; only failures after a successful claim go on to
        // acknowledged_step, which retires it.
        if (!claim_ticket(**state, ticket_canonical))
            co_return answer(export_error(ExportErrorCode::invalidRequest, (*state)->may_have));
    }
    auto key = recorded_export_key(*operation);
    if (!key)
        co_return answer(key.error());

    // From the claim on the file may have left: a failure leaves the outcome unknown.
    ExportHostRequest request = ExportPresentRequest { ticket_canonical, *key };
    co_return co_await acknowledged_step<ExportPresentAnswer>(broker, operation, std::move(request),
        std::move(*host_call), ExportPhase::unknown);
}

asio::awaitable<Answer> native_export_cancel(framework::Invoke& call)
{
    auto taken = read_key_call(call, key_texts);
    if (!taken)
        co_return taken.error();
    auto& broker = **taken->state;
    auto const& [id, generation] = taken->texts;
    // Both texts are parsed before the lookup, so a malformed one gets its parse error. If both
    // are bad, the id's error is answered.
    for (auto const* text : { &id, &generation })
        if (auto parsed = parse_export_id(*text); !parsed)
            co_return answer(parsed.error());
    // Finds the operation without claiming it, so a cancel gets through while a prepare, status or
    // present holds the busy flag and waits for the host. This is why those steps check again
    // after waiting that the operation is current.
    auto operation = find_export_operation(broker, id, generation, ExportFamily::exporting);
    if (!operation)
        co_return answer(operation.error());
    // The handle found above keeps the operation alive past the retire, so its receipt can still
    // be built.
    retire_operation(broker, **operation, ExportPhase::cancelled);
    co_return receipt_answer(export_status_receipt(broker, **operation));
}

} // namespace core::exporting
