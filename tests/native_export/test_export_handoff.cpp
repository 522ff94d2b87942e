// The export and share hand-off past the host gates, driven through the real
// dispatcher against the scripted host, with clocks the test moves.

#include "export_fixture.hpp"

#include "codec/base64.hpp"
#include "codec/sha256.hpp"
#include "core/native_export/export_report.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace export_test;
using core::exporting::ExportErrorCode;
using core::exporting::ExportFamily;
using core::exporting::ExportPhase;
using core::exporting::ExportPlatform;
using Host = ScriptedExportHost;

namespace {

// Puts a reply on the value side of the host's answer, which behaves as an expected: the tests
// that want a refusal build the error side with std::unexpected instead, and `*echo_of(...)`
// further down relies on the value being there.
core::exporting::ExportHostAnswer reply(core::exporting::ExportHostReply value) { return value; }
// The first number is the one a begin goes on after; the probe test shows 0, 1 and 4 turned into
// unsupported, busy and unavailable. The second field must be true as well, since 3 with false is
// answered invalidResponse. `hardware` comes back to the caller as hardwareValidated.
core::exporting::ExportHostAnswer available(bool hardware = true) { return reply(core::exporting::ExportAvailability { 3, true, hardware }); }

// The document in its JSON form, with the title as a word. The typed counterpart is a
// default-constructed ExportDocument, which the typed reports carry for this same document, so the
// two must keep describing one thing.
Json pdf_document() { return { { "kind", "pdf" }, { "title", "document" } }; }

std::vector<std::uint8_t> const& pdf_bytes()
{
    // The static reads the fixture once per process. Length, digest and base64 are all derived
    // from these same bytes, so they agree with one another even if the fixture is replaced.
    static auto const bytes = fixture("one_page.pdf");
    return bytes;
}
std::string pdf_base64() { return codec::encode_base64(pdf_bytes()); }
std::string pdf_sha256() { return codec::sha256_hex(pdf_bytes()); }

// What a correct host would report for the fixture. Size and digest have to equal what the prepare
// stored on the operation, and the name has to be the default one, so the tests change one field
// at a time to see the report refused.
core::exporting::ExportMetadata pdf_metadata()
{
    // The final 1 is the page count and is written by hand, unlike the size and digest next to it,
    // so it has to be kept in step with the fixture.
    return { core::exporting::DocumentKind::pdf, "Quillarium-document.pdf", pdf_bytes().size(), pdf_sha256(), 1 };
}

// Host JSON spells the field `operationID` while receipts and command arguments spell it
// `operationId`; this is where one is turned into the other. The receipt must hold both fields,
// because operator[] on a const Json does not tolerate an absent key.
Json wire_key(Json const& receipt) { return { { "operationID", receipt["operationId"] }, { "generation", receipt["generation"] } }; }
// The key as plain text, the form a host answer carries before it has been parsed, which is why a
// test can also put a generation such as "1" in it.
core::handoff::WireKeyText host_key(Json const& receipt) { return { receipt["operationId"], receipt["generation"] }; }
// The key in parsed form, for comparing with the key inside a request the host was sent or with
// the one recorded on an operation.
core::handoff::WireKey recorded_key(Json const& receipt) { return key_of(receipt["operationId"], receipt["generation"]); }

// Export commands take their fields at the top level and speak version 2; share commands nest them
// under `request` and speak version 1, which is what `share_request` builds.
Json key_args(Json const& receipt, int version = 2)
{
    return { { "version", version }, { "operationId", receipt["operationId"] }, { "generation", receipt["generation"] } };
}

Json share_request(Json const& receipt, Json extra = Json::object())
{
    Json request { { "version", 1 }, { "family", "share" }, { "operationId", receipt["operationId"] },
        { "generation", receipt["generation"] } };
    // Extra fields are merged over the head, so an extra with the same name as a head field
    // replaces it, and a default empty object changes nothing.
    request.update(extra);
    return { { "request", request } };
}

// The keys of the cancels the host was sent, in the order they came.
std::vector<core::handoff::WireKey> cancelled_keys(Host& host)
{
    std::vector<core::handoff::WireKey> keys;
    for (auto const& request : host.exports->requests())
        if (auto const* cancel = std::get_if<core::exporting::ExportCancelRequest>(&request))
            keys.push_back(cancel->key);
    // Export-side cancels are gathered first and share-side ones after them, so the list follows
    // arrival within one side. Each application in these tests cancels through one family, which
    // keeps the result in arrival order for them.
    for (auto const& call : host.shares->requests())
        if (auto const* cancel = std::get_if<core::exporting::ExportCancelRequest>(&call.request))
            keys.push_back(cancel->key);
    return keys;
}

std::size_t cancels_of(Host& host) { return cancelled_keys(host).size(); }

// Gives the first cancel's key, or an empty optional when none was sent, so a comparison with an
// expected key fails in a readable way. It says nothing about further cancels; tests that need
// exactly one also check `cancels_of`.
std::optional<core::handoff::WireKey> cancelled_key(Host& host)
{
    auto keys = cancelled_keys(host);
    return keys.empty() ? std::nullopt : std::optional(keys.front());
}

// The echo a host gives of a begin request.
core::exporting::ExportHostAnswer echo_of(core::exporting::ExportBeginRequest const& request)
{
    // Copies key, deadline, kind and title unchanged from the request, since begin compares them
    // with what it sent. The closing 2 is the version the export family expects. `begin_export`
    // uses this as its default answer, and the echo tests alter the result one field at a time.
    return reply(core::exporting::ExportBeginAnswer { { request.operation_id, request.generation }, request.deadline,
        request.document.kind, request.document.title, 2 });
}

// The share host answers in JSON text, so this builds the object first and lets a test alter it
// before it is dumped. Its version is 1, where the typed export echo has 2.
Json share_echo_json(core::exporting::ExportBeginRequest const& request)
{
    return Json { { "version", 1 }, { "family", "share" },
        { "key", { { "operationID", request.operation_id }, { "generation", request.generation } } },
        { "document", core::exporting::encode_export_document(request.document) },
        { "deadlineMonotonicNanoseconds", std::stoull(request.deadline) } };
}

std::string share_echo_of(core::exporting::ExportBeginRequest const& request) { return share_echo_json(request).dump(); }

// The begin request the host holds, once the call arrived.
core::exporting::ExportBeginRequest held_begin(std::vector<core::exporting::ExportHostRequest> const& requests)
{
    // Reads the last request, so the caller must first have waited until the begin is held; if a
    // probe were still the last one, std::get would throw.
    return std::get<core::exporting::ExportBeginRequest>(requests.back());
}

// Begins through the dispatcher: the probe answers at once, the begin request is
// held so that `answer` can build the host's answer from it.
Json begin_export(ExportApp& app, Host& host,
    std::function<core::exporting::ExportHostAnswer(core::exporting::ExportBeginRequest const&)> answer = echo_of)
{
    // The dispatcher probes the host before it sends the begin, so the two scripted steps are used
    // up in that order: an immediate answer, then a hold.
    host.exports->then(Host::ExportStep::now(available())).then(Host::ExportStep::held());
    // The call has to be asynchronous: the begin does not finish until the host answers, and this
    // same thread supplies that answer below.
    auto pending = app.call_async("native_export_begin", { { "version", 2 }, { "operationId", id_a }, { "document", pdf_document() } });
    // Waiting for the hold makes sure the begin request has been recorded before it is read. Its
    // generation is chosen by the application, so an echo cannot be written before this point.
    EXPECT_TRUE(host.exports->wait_for_held(1));
    host.exports->release(answer(held_begin(host.exports->requests())));
    return answer_json(pending.get());
}

// As `begin_export`; `change` alters the host's echo before it is answered.
Json begin_share(ExportApp& app, Host& host, std::function<void(Json&)> const& change = {})
{
    // Shares have no probe of their own here: availability is asked through the export side, and
    // just the begin itself goes to the share side. The two scripts are therefore placed on
    // different queues.
    host.exports->then(Host::ExportStep::now(available()));
    host.shares->then(Host::ShareStep::held());
    auto pending = app.call_async("native_share_begin",
        { { "request", { { "version", 1 }, { "family", "share" }, { "operationId", id_a }, { "document", pdf_document() } } } });
    EXPECT_TRUE(host.shares->wait_for_held(1));
    auto calls = host.shares->requests();
    auto echo = share_echo_json(std::get<core::exporting::ExportBeginRequest>(calls.back().request));
    // An empty std::function is the default and means the echo stays exact; calling it without
    // this test would throw.
    if (change)
        change(echo);
    host.shares->release(echo.dump());
    return answer_json(pending.get());
}

// One helper for two answer types, chosen by `prepare`; the dispatcher expects the type that
// belongs to the command, so the flag has to match the call the answer is scripted for. Both say
// accepted and carry version 2.
core::exporting::ExportHostAnswer acknowledged(Json const& receipt, bool prepare)
{
    if (prepare)
        return reply(core::exporting::ExportPrepareAnswer { host_key(receipt), true, 2 });
    return reply(core::exporting::ExportPresentAnswer { host_key(receipt), true, 2 });
}

// `phase` is the raw wire number, not ExportPhase: 2 is read as prepared and 4 as
// systemReportedExported in the run below. Metadata and document are filled in for each report, so
// a test that wants them absent builds or alters the record itself.
core::exporting::ExportHostAnswer report(Json const& receipt, std::uint8_t phase, std::optional<std::string> ticket, bool may_have)
{
    return reply(core::exporting::ExportStatusReport { host_key(receipt), std::move(ticket), pdf_metadata(),
        core::exporting::ExportDocument {}, may_have, phase, 2 });
}

// Sends the fixture's bytes as content. The host's answer must be scripted beforehand, because the
// call is synchronous and blocks until one comes.
Json prepare(ExportApp& app, Json const& receipt)
{
    auto args = key_args(receipt);
    args["contentBase64"] = pdf_base64();
    return answer_json(app.call("native_export_prepare", args));
}

Json present(ExportApp& app, Json const& receipt, std::string const& ticket)
{
    auto args = key_args(receipt);
    args["ticket"] = ticket;
    return answer_json(app.call("native_export_present", args));
}

// Runs an export up to `phase` (reserved, preparing, prepared or presenting).
Json export_up_to(ExportApp& app, Host& host, ExportPhase phase)
{
    // The comparisons below need ExportPhase to be ordered reserved, preparing, prepared,
    // presenting. Asking for prepared, for example, runs the begin, the prepare and the status
    // step and stops before the present. Each host answer is scripted immediately before the call
    // that uses it.
    auto receipt = begin_export(app, host);
    if (phase >= ExportPhase::preparing) {
        host.exports->then(Host::ExportStep::now(acknowledged(receipt, true)));
        receipt = prepare(app, receipt);
    }
    if (phase >= ExportPhase::prepared) {
        // Prepared is reached through a status report and not through the prepare's own answer,
        // which leaves the operation at preparing. The report also delivers the ticket `id_b` that
        // the present step then spends.
        host.exports->then(Host::ExportStep::now(report(receipt, 2, id_b, false)));
        receipt = answer_json(app.call("native_export_status", key_args(receipt)));
    }
    if (phase >= ExportPhase::presenting) {
        host.exports->then(Host::ExportStep::now(acknowledged(receipt, false)));
        receipt = present(app, receipt, id_b);
    }
    return receipt;
}

// Returns a null value when the answer holds no error. Indexing a null, non-const Json gives
// another null, so `error_of(answer)["code"]` on a success fails the comparison instead of
// throwing.
Json error_of(Json const& answer) { return answer.contains("error") ? answer["error"] : Json(); }

// Whether the call still waits once the runtime has run all that the test's last
// step set going.
bool still_waiting(ExportApp& app, std::future<framework::Answer> const& pending)
{
    // The runtime is given the chance to finish first, and the future is then polled without
    // waiting. Polling first could report a call as waiting merely because its completion had not
    // yet been run.
    return app.idle() && pending.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
}

// The answer of a call that the test's last step should have ended; one still
// waiting fails the test here rather than hanging it.
Json answered(ExportApp& app, std::future<framework::Answer>& pending)
{
    // ADD_FAILURE records the failure without leaving the test, so a null Json is handed back and
    // the caller's own expectations fail in turn, with no get() on a future that would block.
    if (still_waiting(app, pending)) {
        ADD_FAILURE() << "the call still waits";
        return Json();
    }
    return answer_json(pending.get());
}

std::string share_answer(Json record) { return record.dump(); }

// The three fields the share host's answers begin with. The family and version are judged before
// the body is believed, as the cases with another family or with version 2 show.
Json share_head(Json const& receipt) { return { { "version", 1 }, { "family", "share" }, { "key", wire_key(receipt) } }; }

// The short form, without document or metadata, that answers a prepare or a cancel. The present
// has its own answer with `accepted`, and a status query expects the full report.
Json share_status(Json const& receipt, std::string const& phase, bool may_have)
{
    auto record = share_head(receipt);
    record["phase"] = phase;
    record["mayHaveShared"] = may_have;
    return record;
}

// `ticket` is a Json so that a test can pass null for a phase that must not carry one. Metadata is
// present whatever the phase; cases for which it would be wrong erase it or set it to null.
Json share_report(Json const& receipt, std::string const& phase, Json ticket, bool may_have)
{
    auto record = share_head(receipt);
    record["document"] = pdf_document();
    record["phase"] = phase;
    record["ticket"] = ticket;
    // Going through text makes the encoder's result an ordinary Json value whatever type the
    // encoder returns.
    record["metadata"] = Json::parse(core::exporting::encode_export_metadata(pdf_metadata()).dump());
    record["mayHaveShared"] = may_have;
    return record;
}

// A present counts as done when both flags are true: the failed-present test below clears one at a
// time and gets invalidResponse for either.
Json share_present_answer(Json const& receipt, bool accepted, bool may_have)
{
    auto record = share_head(receipt);
    record["accepted"] = accepted;
    record["mayHaveShared"] = may_have;
    return record;
}

// The content travels inside the `request` object here, where the export prepare has it at the top
// level.
Json share_prepare(ExportApp& app, Json const& receipt)
{
    return answer_json(app.call("native_share_prepare", share_request(receipt, { { "contentBase64", pdf_base64() } })));
}

// Runs a share up to `phase` (reserved, preparing, prepared or presenting).
Json share_up_to(ExportApp& app, Host& host, ExportPhase phase)
{
    // Keys for the later steps are taken from the begin receipt, while `receipt` holds the latest
    // answer and is what the caller gets. The same phase order is relied on as for exports.
    auto begun = begin_share(app, host);
    auto receipt = begun;
    if (phase >= ExportPhase::preparing) {
        host.shares->then(Host::ShareStep::now(share_answer(share_status(begun, "preparing", false))));
        receipt = share_prepare(app, begun);
    }
    if (phase >= ExportPhase::prepared) {
        host.shares->then(Host::ShareStep::now(share_answer(share_report(begun, "prepared", id_b, false))));
        receipt = answer_json(app.call("native_share_status", share_request(begun)));
    }
    if (phase >= ExportPhase::presenting) {
        // A successful share present is reported as "claimed" in the receipt, although the
        // operation itself then stands at ExportPhase::presenting.
        host.shares->then(Host::ShareStep::now(share_answer(share_present_answer(begun, true, true))));
        receipt = answer_json(app.call("native_share_present", share_request(begun, { { "ticket", id_b } })));
    }
    return receipt;
}

// Lets a table of cases name a family and a phase. The receipt has the same two key fields in
// either family, but a receipt from `reserved` comes from a begin and holds no phase.
Json up_to(ExportApp& app, Host& host, ExportFamily family, ExportPhase phase)
{
    return family == ExportFamily::exporting ? export_up_to(app, host, phase) : share_up_to(app, host, phase);
}

} // namespace

// Follows one operation through its whole life, so each step depends on the state the one before
// it left. Expectations on the host's requests are read right after the call, while that request
// is still the last one.
TEST(ExportHandoff, an_export_runs_from_probe_to_present_and_its_cancel_tells_the_host_once)
{
    ExportApp app(with_host_platform);
    auto& host = app.register_host();

    host.exports->then(Host::ExportStep::now(available(true)));
    auto capabilities = answer_json(app.call("native_export_capabilities", Json::object()));
    EXPECT_EQ(capabilities["supported"], true);
    EXPECT_EQ(capabilities["hardwareValidated"], true);

    auto begun = begin_export(app, host);
    ASSERT_EQ(begun.value("version", 0), 2) << begun.dump();
    EXPECT_EQ(begun["operationId"], id_a);
    EXPECT_EQ(begun["document"], pdf_document());
    EXPECT_EQ(begun["remainingMs"], 180000);
    // The request is copied out so that what the host was told can be compared with what the
    // caller was told: same operation id, same generation.
    auto const sent = held_begin(host.exports->requests());
    EXPECT_EQ(sent.operation_id, id_a);
    EXPECT_EQ(begun["generation"], sent.generation);
    // The deadline is absolute, on the test's clock: 5 s on the clock plus a lifetime of 180 s
    // gives 185000000000 ns. The receipt shows the same lifetime as 180000 remaining milliseconds.
    EXPECT_EQ(sent.deadline, std::to_string(5'000'000'000 + 180'000'000'000));
    // The generation is a fresh random id, a version 4 UUID, made by the application and not by
    // the caller; together with the operation id it forms the key.
    EXPECT_EQ(core::exporting::parse_operation_id(sent.generation)->version(), 4);

    host.exports->then(Host::ExportStep::now(acknowledged(begun, true)));
    auto prepared = prepare(app, begun);
    EXPECT_EQ(prepared["phase"], "preparing") << prepared.dump();
    auto const prepare_request = std::get<core::exporting::ExportPrepareRequest>(host.exports->requests().back());
    EXPECT_EQ(prepare_request.content.text, pdf_base64());
    EXPECT_EQ(prepare_request.key, recorded_key(begun));

    // The ticket arrives in upper case on purpose. It is stored and shown in the form of `id_b`,
    // and the present below, given upper case again, still matches it and sends `id_b` to the
    // host.
    host.exports->then(Host::ExportStep::now(report(begun, 2, upper(id_b), false)));
    auto status = answer_json(app.call("native_export_status", key_args(begun)));
    EXPECT_EQ(status["phase"], "prepared") << status.dump();
    EXPECT_EQ(status["ticket"], id_b) << "the ticket is kept in canonical form";
    EXPECT_EQ(status["metadata"], Json::parse(core::exporting::encode_export_metadata(pdf_metadata()).dump()));
    EXPECT_EQ(std::get<core::exporting::ExportStatusRequest>(host.exports->requests().back()).key, recorded_key(begun));

    host.exports->then(Host::ExportStep::now(acknowledged(begun, false)));
    auto presented = present(app, begun, upper(id_b));
    EXPECT_EQ(presented["phase"], "presenting") << presented.dump();
    // The present uses the ticket up: it is gone from the receipt, and from now on the operation
    // counts as possibly exported, whatever follows.
    EXPECT_EQ(presented["ticket"], nullptr);
    EXPECT_EQ(presented["mayHaveExported"], true);
    EXPECT_EQ(std::get<core::exporting::ExportPresentRequest>(host.exports->requests().back()).ticket, id_b);
    // No host answer is scripted for this second present, because it is refused from the recorded
    // state and does not get as far as the host.
    EXPECT_EQ(error_of(present(app, begun, id_b))["code"], "invalidRequest") << "a ticket works once";

    host.exports->then(Host::ExportStep::now(report(begun, 4, std::nullopt, true)));
    auto final_status = answer_json(app.call("native_export_status", key_args(begun)));
    EXPECT_EQ(final_status["phase"], "systemReportedExported") << final_status.dump();
    // A final phase leaves no time to run, even though the clock has not been moved in this test.
    EXPECT_EQ(final_status["remainingMs"], 0);
    EXPECT_EQ(cancels_of(host), 0u) << "a reported outcome needs no cancel";

    // An availability reply is no answer to a cancel, yet the cancel below still returns its
    // receipt: that receipt comes from the recorded operation and does not depend on how the host
    // replies.
    host.exports->then(Host::ExportStep::now(reply(core::exporting::ExportAvailability { 3, true, false })));
    auto cancelled = answer_json(app.call("native_export_cancel", key_args(begun)));
    EXPECT_EQ(cancelled["phase"], "systemReportedExported") << "a final phase is kept";
    // The cancel command answers before the host has necessarily been told, so the test waits for
    // the drain to send it rather than reading the count at once.
    EXPECT_TRUE(settles(app, [&] { return cancels_of(host) == 1; }));
    EXPECT_EQ(cancelled_key(host), recorded_key(begun));

    // A second cancel answers the same receipt and tells the host nothing more; the
    // probe after it runs on the same runtime, so a second drain would come first.
    EXPECT_EQ(answer_json(app.call("native_export_cancel", key_args(begun))), cancelled);
    host.exports->then(Host::ExportStep::now(available()));
    EXPECT_EQ(answer_json(app.call("native_export_capabilities", Json::object()))["supported"], true);
    EXPECT_EQ(cancels_of(host), 1u);
}

// Each open phase is entered on a fresh application, because an operation can be ended just once.
// The first three become cancelled; presenting becomes unknown, since after the claim the document
// may already have left and a plain cancelled would claim too much.
TEST(ExportHandoff, cancel_ends_each_open_phase_and_tells_the_host_with_the_recorded_key)
{
    struct Case {
        ExportPhase reached;
        std::string phase;
        bool may_have;
    };
    for (auto const& c : std::vector<Case> { { ExportPhase::reserved, "cancelled", false },
             { ExportPhase::preparing, "cancelled", false }, { ExportPhase::prepared, "cancelled", false },
             { ExportPhase::presenting, "unknown", true } }) {
        ExportApp app(with_host_platform);
        auto& host = app.register_host();
        auto receipt = export_up_to(app, host, c.reached);
        if (c.reached != ExportPhase::reserved) // a begin answers no phase
            ASSERT_EQ(receipt["phase"], core::exporting::export_phase_name(c.reached)) << receipt.dump();
        // The host answers the cancel with an error. That must not change the receipt or cause
        // another attempt, so the expectations still ask for the phase and for exactly one cancel.
        host.exports->then(Host::ExportStep::now(core::exporting::ExportHostAnswer(std::unexpected(core::exporting::export_error(ExportErrorCode::cancelled)))));
        auto cancelled = answer_json(app.call("native_export_cancel", key_args(receipt)));
        EXPECT_EQ(cancelled["phase"], c.phase) << c.phase;
        EXPECT_EQ(cancelled["mayHaveExported"], c.may_have);
        // Holds for the prepared case too, where the operation did own a ticket until now: ending
        // it takes the ticket away.
        EXPECT_EQ(cancelled["ticket"], nullptr);
        EXPECT_TRUE(settles(app, [&] { return cancels_of(host) == 1; }));
        EXPECT_EQ(cancelled_key(host), recorded_key(receipt));
    }
}

TEST(ExportHandoff, the_watchdog_expires_an_operation_and_a_later_begin_replaces_it)
{
    ExportApp app(with_host_platform);
    auto& host = app.register_host();
    auto first = begin_export(app, host);
    // The handle is kept apart from `app.current()`, so the old operation can still be looked at
    // once a new one has taken its place.
    auto operation = app.current();

    // While an operation is open a second begin is refused, even under a different id, and the
    // current operation stays as it was. No answer is scripted for it.
    auto busy = answer_json(app.call("native_export_begin", { { "version", 2 }, { "operationId", id_b }, { "document", pdf_document() } }));
    EXPECT_EQ(error_of(busy)["code"], "busy");
    EXPECT_EQ(app.current(), operation);

    // Scripted before the clock moves, because the expiry itself sends the cancel and may do so as
    // soon as the time has passed.
    host.exports->then(Host::ExportStep::now(core::exporting::ExportHostAnswer(std::unexpected(core::exporting::export_error(ExportErrorCode::cancelled)))));
    // Exactly the 180000 ms lifetime from the receipt. No command is running at this moment, so it
    // is the watchdog, and not a command noticing the deadline, that ends the operation.
    app.clock->advance(std::chrono::seconds(180));
    EXPECT_TRUE(settles(app, [&] { return phase_of(*operation) == ExportPhase::expired; }));
    EXPECT_TRUE(settles(app, [&] { return cancels_of(host) == 1; }));
    // Nothing is scripted for this status: an ended operation is answered from its record, without
    // asking the host.
    EXPECT_EQ(answer_json(app.call("native_export_status", key_args(first)))["phase"], "expired");

    // A new begin replaces the dead operation.
    auto second = begin_export(app, host);
    EXPECT_EQ(second["version"], 2) << second.dump();
    EXPECT_NE(app.current(), operation);
    EXPECT_EQ(phase_of(*operation), ExportPhase::expired);
}

TEST(ExportHandoff, begin_checks_the_hosts_echo_and_retires_an_unechoed_operation_as_failed)
{
    using Echo = std::function<core::exporting::ExportHostAnswer(core::exporting::ExportBeginRequest const&)>;
    // Turns a small edit into a complete answer: it builds the exact echo, changes one field and
    // wraps the result again. Each case then differs from a correct echo in one respect, so a
    // refusal can be put down to that field.
    auto const changed = [](std::function<void(core::exporting::ExportBeginAnswer&)> change) -> Echo {
        return [change](core::exporting::ExportBeginRequest const& request) {
            auto answer = std::get<core::exporting::ExportBeginAnswer>(*echo_of(request));
            change(answer);
            return reply(answer);
        };
    };
    struct Case {
        std::string name;
        Echo echo;
        std::string code;
        // Tells how far begin got before refusing. A cancel needs a recorded key, so zero means
        // the answer was rejected before its key was accepted.
        std::size_t cancels; // one once the echo's key was recorded
    };
    // With the right key but a wrong deadline, version or title, the host does hold a session, so
    // one cancel is owed. With another id, an unreadable generation, a wrong answer type or a
    // refusal there is no key to record, and none is sent. For the first case, 185000000000 is
    // sent and 185000000001 comes back, so the deadline is compared exactly.
    std::vector<Case> const cases {
        { "deadline one nanosecond later", changed([](auto& a) { a.deadline = std::to_string(std::stoull(a.deadline) + 1); }), "invalidResponse", 1 },
        { "another operation id", changed([](auto& a) { a.key.operation_id = id_b; }), "invalidResponse", 0 },
        { "a generation that is no id", changed([](auto& a) { a.key.generation = "1"; }), "invalidResponse", 0 },
        { "version 1", changed([](auto& a) { a.version = 1; }), "invalidResponse", 1 },
        { "another title", changed([](auto& a) { a.title = 1; }), "invalidResponse", 1 },
        { "the platform-1 form", [](auto const& r) { return reply(core::exporting::ExportCsvBeginAnswer { { r.operation_id, r.generation }, r.deadline, 0, 2 }); }, "invalidResponse", 0 },
        { "a prepare answer", [](auto const& r) { return reply(core::exporting::ExportPrepareAnswer { { r.operation_id, r.generation }, true, 2 }); }, "invalidResponse", 0 },
        { "the host's own refusal", [](auto const&) { return core::exporting::ExportHostAnswer(std::unexpected(core::exporting::export_error(ExportErrorCode::unavailable))); }, "unavailable", 0 },
    };
    for (auto const& c : cases) {
        ExportApp app(with_host_platform);
        auto& host = app.register_host();
        auto answer = begin_export(app, host, c.echo);
        EXPECT_EQ(error_of(answer)["code"], c.code) << c.name << " " << answer.dump();
        // The refused operation is not dropped: it remains current in its failed state, so that a
        // status or a cancel can still be answered.
        ASSERT_TRUE(app.current()) << c.name;
        EXPECT_EQ(phase_of(*app.current()), ExportPhase::failed) << c.name;
        EXPECT_TRUE(settles(app, [&] { return cancels_of(host) == c.cancels; })) << c.name << ": " << cancels_of(host);
    }
}

// The share counterpart of the echo test, with the edits made on JSON. The share family speaks
// version 1, so it is version 2 that is wrong here.
TEST(ShareHandoff, begin_checks_the_hosts_echo_and_cancels_the_session_of_a_refused_one)
{
    struct Case {
        std::string name;
        std::function<void(Json&)> change;
        std::size_t cancels; // one once the echo's key was recorded
    };
    // The same split as for exports: a wrong deadline, document or version still leaves a key that
    // can be cancelled, while a wrong id or an unreadable generation leaves none.
    std::vector<Case> const cases {
        { "deadline one nanosecond later", [](Json& e) { e["deadlineMonotonicNanoseconds"] = e["deadlineMonotonicNanoseconds"].get<std::uint64_t>() + 1; }, 1 },
        { "another document", [](Json& e) { e["document"]["title"] = "feedback"; }, 1 },
        { "version 2", [](Json& e) { e["version"] = 2; }, 1 },
        { "another operation id", [](Json& e) { e["key"]["operationID"] = id_b; }, 0 },
        { "a generation that is no id", [](Json& e) { e["key"]["generation"] = "1"; }, 0 },
    };
    for (auto const& c : cases) {
        ExportApp app(with_host_platform);
        auto& host = app.register_host();
        auto answer = begin_share(app, host, c.change);
        EXPECT_EQ(error_of(answer)["code"], "invalidResponse") << c.name << " " << answer.dump();
        ASSERT_TRUE(app.current()) << c.name;
        EXPECT_EQ(phase_of(*app.current()), ExportPhase::failed) << c.name;
        EXPECT_TRUE(settles(app, [&] { return cancels_of(host) == c.cancels; })) << c.name << ": " << cancels_of(host);
        if (c.cancels == 1) {
            // The begin was answered with an error, so there is no receipt to take a key from; the
            // key recorded on the operation is read instead and compared with the one the host
            // received.
            auto recorded = core::exporting::recorded_export_key(*app.current());
            ASSERT_TRUE(recorded) << c.name << ": the key is recorded before the version is judged";
            EXPECT_EQ(cancelled_key(host), *recorded) << c.name;
        }
    }
}

// In the platform-1 form the echo has its own type, without a document kind, and its deadline is
// text that has to be read as a number before it is compared.
TEST(ExportHandoff, a_platform_one_begin_reads_its_deadline_digits)
{
    struct Case {
        std::function<std::string(std::string const&)> digits;
        bool passes;
    };
    // The value counts, not the spelling, so leading zeros pass. Twenty ones still fit into 64
    // unsigned bits, whose maximum is 18446744073709551615, so that case is a wrong number and not
    // an overflow. A trailing space makes the text something other than digits and is refused, not
    // trimmed.
    std::vector<Case> const cases {
        { [](std::string const& d) { return d; }, true },
        { [](std::string const& d) { return "000" + d; }, true },
        { [](std::string const&) { return "0"; }, false },
        { [](std::string const&) { return std::string(20, '1'); }, false },
        { [](std::string const& d) { return d + " "; }, false },
    };
    for (auto const& c : cases) {
        // Sharing is switched off and the document below is a CSV, since this platform exports
        // nothing else; the last check of the test confirms that for a PDF.
        ExportApp app({ .platform = ExportPlatform::csvOnly, .export_enabled = 1, .share_enabled = 0 });
        auto& host = app.register_host();
        host.exports->then(Host::ExportStep::now(available())).then(Host::ExportStep::held());
        auto pending = app.call_async("native_export_begin",
            { { "version", 2 }, { "operationId", id_a }, { "document", { { "kind", "csv" }, { "title", "results" } } } });
        ASSERT_TRUE(host.exports->wait_for_held(1));
        auto const request = held_begin(host.exports->requests());
        // The 1 stands for the title "results" and must match the document in the call; the 2 is
        // the version.
        host.exports->release(reply(core::exporting::ExportCsvBeginAnswer { { request.operation_id, request.generation },
            c.digits(request.deadline), 1, 2 }));
        auto answer = answer_json(pending.get());
        EXPECT_EQ(answer.contains("error"), !c.passes) << answer.dump();
        // The key is recorded before the digits are judged.
        EXPECT_TRUE(core::exporting::recorded_export_key(*app.current()));
    }
    ExportApp app({ .platform = ExportPlatform::csvOnly, .export_enabled = 1, .share_enabled = 0 });
    // No answer is scripted: the PDF is refused from the platform setting alone.
    app.register_host();
    EXPECT_EQ(error_of(answer_json(app.call("native_export_begin", { { "version", 2 }, { "operationId", id_a }, { "document", pdf_document() } })))["code"],
        "unsupported") << "platform 1 exports only CSV";
}

// A begin puts the operation in place before the probe is answered, so a refusal has something to
// retire. It ends as cancelled and not as failed, because the host was not yet asked to begin
// anything.
TEST(ExportHandoff, a_probe_that_refuses_retires_the_begun_operation_as_cancelled)
{
    struct Case {
        core::exporting::ExportAvailability availability;
        std::string code;
    };
    // The first number alone decides the first three cases. The last has the good number 3 but a
    // false second field, and an answer that does not agree with itself is invalidResponse.
    for (auto const& c : std::vector<Case> { { { 0, true, false }, "unsupported" }, { { 1, true, false }, "busy" },
             { { 4, true, false }, "unavailable" }, { { 3, false, false }, "invalidResponse" } }) {
        ExportApp app(with_host_platform);
        auto& host = app.register_host();
        host.exports->then(Host::ExportStep::now(reply(c.availability)));
        auto answer = answer_json(app.call("native_export_begin", { { "version", 2 }, { "operationId", id_a }, { "document", pdf_document() } }));
        EXPECT_EQ(error_of(answer)["code"], c.code);
        EXPECT_EQ(phase_of(*app.current()), ExportPhase::cancelled);
        // One call means just the probe: after a refusal no begin is sent, so the host holds no
        // session and needs no cancel.
        EXPECT_EQ(host.exports->calls(), 1u);
    }
    // A probe with no answer within 3 s: the capabilities say unsupported.
    ExportApp app(with_host_platform);
    auto& host = app.register_host();
    auto pending = app.call_async("native_export_capabilities", Json::object());
    // Nothing was scripted, and the host then holds the call, which is how this probe stays
    // without an answer.
    ASSERT_TRUE(host.exports->wait_for_held(1));
    // One nanosecond short of 3 s the call must still wait, and at exactly 3 s it must end. Moving
    // the clock in two steps pins the limit from both sides.
    app.clock->advance(std::chrono::seconds(3) - std::chrono::nanoseconds(1));
    EXPECT_TRUE(still_waiting(app, pending));
    app.clock->advance(std::chrono::nanoseconds(1));
    auto capabilities = answered(app, pending);
    // A timed-out probe is a normal answer here, not an error: the caller just learns that nothing
    // is supported.
    EXPECT_EQ(capabilities["supported"], false);
    EXPECT_EQ(capabilities["hardwareValidated"], false);
}

TEST(ExportHandoff, a_late_begin_answer_records_its_key_and_one_cancel_follows)
{
    ExportApp app(with_host_platform);
    auto& host = app.register_host();
    // The probe is answered and the begin held, so the time that runs out below is that of the
    // begin call and not of the probe.
    host.exports->then(Host::ExportStep::now(available())).then(Host::ExportStep::held());
    auto pending = app.call_async("native_export_begin", { { "version", 2 }, { "operationId", id_a }, { "document", pdf_document() } });
    ASSERT_TRUE(host.exports->wait_for_held(1));
    // The begin may wait 12 s, the limit included: it still waits one nanosecond before and is
    // over at exactly 12 s. That is far below the operation's 180 s, so the watchdog has no part
    // in this.
    app.clock->advance(std::chrono::seconds(12) - std::chrono::nanoseconds(1));
    EXPECT_TRUE(still_waiting(app, pending));
    app.clock->advance(std::chrono::nanoseconds(1));
    EXPECT_EQ(error_of(answered(app, pending))["code"], "expired");
    auto operation = app.current();
    EXPECT_EQ(phase_of(*operation), ExportPhase::failed);
    // The host may well have begun a session, but its echo has not arrived, so there is no key and
    // no cancel can be sent yet. The late echo below supplies it.
    EXPECT_FALSE(core::exporting::recorded_export_key(*operation));

    auto const request = held_begin(host.exports->requests());
    // Scripted ahead of the release, because the late echo sets off the cancel, which then needs
    // an answer.
    host.exports->then(Host::ExportStep::now(available()));
    host.exports->release(echo_of(request));
    EXPECT_TRUE(settles(app, [&] { return cancels_of(host) == 1; }));
    auto const key = key_of(request.operation_id, request.generation);
    // The late answer still does one useful thing: it records the key of an operation that has
    // already failed, so the host can be told to let go. It does not bring the operation back, and
    // the phase stays failed.
    EXPECT_EQ(core::exporting::recorded_export_key(*operation), key);
    EXPECT_EQ(cancelled_key(host), key);
    EXPECT_EQ(phase_of(*operation), ExportPhase::failed);
}

TEST(ExportHandoff, a_late_status_answer_drains_once_and_changes_no_final_phase)
{
    ExportApp app(with_host_platform);
    auto& host = app.register_host();
    auto receipt = export_up_to(app, host, ExportPhase::preparing);
    // Two steps for two different calls: the status is held, and the answer after it goes to the
    // cancel that the retirement sends while the status is still with the host.
    host.exports->then(Host::ExportStep::held()).then(Host::ExportStep::now(available()));
    auto pending = app.call_async("native_export_status", key_args(receipt));
    ASSERT_TRUE(host.exports->wait_for_held(1));
    app.clock->advance(std::chrono::seconds(12));
    auto answer = answered(app, pending);
    EXPECT_EQ(error_of(answer)["code"], "expired") << answer.dump();
    EXPECT_EQ(phase_of(*app.current()), ExportPhase::failed) << "a returned wait error follows the command's table";
    // The cancel does not wait for the overdue status call, although that call is still in flight.
    // The drain has a flag of its own, retireDrain, apart from hostCall.
    EXPECT_TRUE(settles(app, [&] { return cancels_of(host) == 1; }));

    // In time, this report would have moved the operation to prepared and given it a ticket.
    // Arriving late, it must neither change the phase nor lead to a second cancel.
    host.exports->release(report(receipt, 2, id_b, false));
    auto const flags = app.broker().host_call_flags();
    // The probe below needs the host-call flag, so the test waits until the late call has given it
    // up; before that it would be turned away as busy.
    EXPECT_TRUE(settles(app, [&] { return !flags->is_set(core::mobile_wait::HostCallFlag::hostCall); })) << "the late call ended";
    host.exports->then(Host::ExportStep::now(available()));
    EXPECT_EQ(answer_json(app.call("native_export_capabilities", Json::object()))["supported"], true);
    EXPECT_EQ(phase_of(*app.current()), ExportPhase::failed);
    EXPECT_EQ(cancels_of(host), 1u);
}

TEST(ExportHandoff, a_host_call_in_flight_makes_each_step_busy_and_changes_nothing)
{
    using Step = std::function<Json(ExportApp&, Json const&)>;
    struct Case {
        std::string name;
        ExportFamily family;
        ExportPhase reached;
        Step step;
        // Scripts the host's answer for the step once the flag is free.
        std::function<void(Host&, Json const&)> answer;
    };
    // Captures by value, because the returned step is stored in the table and runs long after the
    // command name and the extra fields passed in have gone.
    auto const share_step = [](std::string command, Json extra = Json::object()) -> Step {
        return [=](ExportApp& app, Json const& receipt) { return answer_json(app.call(command, share_request(receipt, extra))); };
    };
    // Each step is paired with the phase in which it is allowed, so a busy answer can come from
    // the flag alone and not from a phase that would have refused the step anyway.
    std::vector<Case> const cases {
        { "export prepare", ExportFamily::exporting, ExportPhase::reserved, prepare,
            [](Host& h, Json const& r) { h.exports->then(Host::ExportStep::now(acknowledged(r, true))); } },
        { "export status", ExportFamily::exporting, ExportPhase::preparing,
            [](ExportApp& app, Json const& r) { return answer_json(app.call("native_export_status", key_args(r))); },
            [](Host& h, Json const& r) { h.exports->then(Host::ExportStep::now(report(r, 2, id_b, false))); } },
        { "export present", ExportFamily::exporting, ExportPhase::prepared,
            [](ExportApp& app, Json const& r) { return present(app, r, id_b); },
            [](Host& h, Json const& r) { h.exports->then(Host::ExportStep::now(acknowledged(r, false))); } },
        { "share prepare", ExportFamily::sharing, ExportPhase::reserved, share_step("native_share_prepare", { { "contentBase64", pdf_base64() } }),
            [](Host& h, Json const& r) { h.shares->then(Host::ShareStep::now(share_answer(share_status(r, "preparing", false)))); } },
        { "share status", ExportFamily::sharing, ExportPhase::preparing, share_step("native_share_status"),
            [](Host& h, Json const& r) { h.shares->then(Host::ShareStep::now(share_answer(share_report(r, "prepared", id_b, false)))); } },
        { "share present", ExportFamily::sharing, ExportPhase::prepared, share_step("native_share_present", { { "ticket", id_b } }),
            [](Host& h, Json const& r) { h.shares->then(Host::ShareStep::now(share_answer(share_present_answer(r, true, true)))); } },
    };
    for (auto const& c : cases) {
        ExportApp app(with_host_platform);
        auto& host = app.register_host();
        auto receipt = up_to(app, host, c.family, c.reached);
        ASSERT_FALSE(receipt.contains("error")) << c.name << " " << receipt.dump();
        // A capability probe holds the host-call flag.
        host.exports->then(Host::ExportStep::held());
        auto probe = app.call_async("native_export_capabilities", Json::object());
        ASSERT_TRUE(host.exports->wait_for_held(1));
        auto answer = c.step(app, receipt);
        EXPECT_EQ(error_of(answer)["code"], "busy") << c.name << " " << answer.dump();
        // Phase, open flag and claim are checked one by one: for the present steps, a claim made
        // before the flag was tried would use up the ticket on a call that was not sent.
        auto operation = app.current();
        EXPECT_EQ(phase_of(*operation), c.reached) << c.name;
        EXPECT_TRUE(operation->open.load()) << c.name;
        EXPECT_EQ((*operation->state.lock())->claimed, false) << c.name;
        host.exports->release(available());
        // The probe is collected before the step is repeated, so its host call has ended by then.
        EXPECT_EQ(answer_json(probe.get())["supported"], true);
        EXPECT_TRUE(settles(app, [&] { return cancels_of(host) == 0; })) << c.name << ": nothing was retired";
        // The step works once the flag is free.
        c.answer(host, receipt);
        // The same receipt and, for the present steps, the same ticket are used again. Success
        // here shows that the refused attempt used nothing up.
        auto again = c.step(app, receipt);
        EXPECT_FALSE(again.contains("error")) << c.name << " " << again.dump();
    }
}

TEST(ExportHandoff, a_dropped_wait_retires_as_cancelled_and_a_failed_one_by_its_table)
{
    // The host refuses the prepare: the command's own table says failed.
    {
        ExportApp app(with_host_platform);
        auto& host = app.register_host();
        auto receipt = export_up_to(app, host, ExportPhase::reserved);
        // The key and version are right and just `accepted` is false, so it is the refusal itself
        // that leads to failed.
        host.exports->then(Host::ExportStep::now(reply(core::exporting::ExportPrepareAnswer { host_key(receipt), false, 2 })));
        EXPECT_EQ(error_of(prepare(app, receipt))["code"], "invalidResponse");
        EXPECT_EQ(phase_of(*app.current()), ExportPhase::failed);
    }
    // The application goes away while the prepare waits: the waiting command is dropped.
    core::exporting::ExportOperationHandle operation;
    {
        ExportApp app(with_host_platform);
        auto& host = app.register_host();
        auto receipt = export_up_to(app, host, ExportPhase::reserved);
        operation = app.current();
        // The host keeps the prepare without answering, so the command is still waiting when the
        // block ends.
        host.exports->then(Host::ExportStep::held());
        auto args = key_args(receipt);
        args["contentBase64"] = pdf_base64();
        auto pending = app.call_async("native_export_prepare", args);
        ASSERT_TRUE(host.exports->wait_for_held(1));
    }
    // Cancelled, not failed: a wait that is dropped did not go wrong, so the command's table for
    // errors is not applied.
    EXPECT_EQ(phase_of(*operation), ExportPhase::cancelled);
}

TEST(ExportHandoff, prepare_racing_cancel_never_brings_a_retired_operation_back)
{
    // The cancel lands while the prepare runs its checks; whichever comes first,
    // the operation ends retired (cancelled, or expired when the prepare saw it end).
    auto const csv = codec::encode_base64(fixture("roster.csv"));
    // The outcome depends on thread timing, so the race is repeated 200 times, each with a fresh
    // application, to meet different interleavings.
    for (int round = 0; round < 200; ++round) {
        ExportApp app(with_host_platform);
        auto& host = app.register_host();
        // Puts the operation in place directly, without probe or begin, under the default key
        // `id_a` and `id_b` that the arguments and the scripted answer below also use.
        auto operation = app.begin(ExportFamily::exporting, { core::exporting::DocumentKind::csv, 0 });
        host.exports->then(Host::ExportStep::now(reply(core::exporting::ExportPrepareAnswer { { id_a, id_b }, true, 2 })));
        auto prepared = app.call_async("native_export_prepare",
            { { "version", 2 }, { "operationId", id_a }, { "generation", id_b }, { "contentBase64", csv } });
        // Spins until the prepare has marked the operation busy, so the retirement lands in the
        // middle of its work. The second condition ends the loop if the prepare is over before the
        // flag was ever seen set; without it the loop might not end.
        while (!operation->busy.load() && prepared.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        }
        core::exporting::retire_operation(app.broker(), *operation, ExportPhase::cancelled);
        (void)prepared.get();
        // Read after the prepare has returned, so its last write is in. Had the prepare set the
        // phase to preparing after the retirement, the phase would be open here.
        EXPECT_FALSE(core::exporting::is_open_phase(phase_of(*operation))) << "round " << round;
    }
}

TEST(ExportHandoff, status_reports_are_verified_before_they_are_applied)
{
    using Report = core::exporting::ExportStatusReport;
    using State = core::exporting::ExportOperationState;
    // `state` adjusts the operation before the report arrives and `change` alters an otherwise
    // valid report. `refused` is empty when the report should be applied, and `may_have_after` is
    // checked for refused reports too.
    struct Case {
        std::string name;
        std::function<void(State&)> state;
        std::function<void(Report&)> change;
        std::optional<ExportErrorCode> refused;
        ExportPhase after;
        bool may_have_after = false;
    };
    // Sets phase, claim and may-have together, as they stand after a successful present.
    auto const presenting = [](State& s) {
        s.phase = ExportPhase::presenting;
        s.claimed = true;
        s.may_have = true;
    };
    // An outcome report carries no ticket and says the document may have left. The cases that need
    // one of these otherwise call it first and then change that field.
    auto const outcome = [](std::uint8_t phase) {
        return [phase](Report& r) {
            r.phase = phase;
            r.ticket.reset();
            r.may_have_exported = true;
        };
    };
    // A generic lambda, so the one value serves both as a state change and as a report change.
    auto const none = [](auto&) { };
    // Refused reports leave the phase as it was, but one that says may-have still sets that mark,
    // because the hint matters even when the rest is wrong. Page counts run from 1 to 1000. After
    // the claim, wire phase 9 becomes unknown rather than failed, and a report of prepared is
    // accepted without moving the operation back.
    std::vector<Case> const cases {
        { "prepared with ticket and metadata", none, none, std::nullopt, ExportPhase::prepared },
        { "version 1", none, [](Report& r) { r.version = 1; }, ExportErrorCode::invalidResponse, ExportPhase::preparing },
        { "another generation", none, [](Report& r) { r.key.generation = id_a; }, ExportErrorCode::invalidResponse, ExportPhase::preparing },
        { "a name other than the default", none, [](Report& r) { r.metadata->name = "roster.pdf"; }, ExportErrorCode::invalidResponse, ExportPhase::preparing },
        { "page count 0", none, [](Report& r) { r.metadata->page_count = 0; }, ExportErrorCode::invalidResponse, ExportPhase::preparing },
        { "page count 1001", none, [](Report& r) { r.metadata->page_count = 1001; }, ExportErrorCode::invalidResponse, ExportPhase::preparing },
        { "page count 1000", none, [](Report& r) { r.metadata->page_count = 1000; }, std::nullopt, ExportPhase::prepared },
        { "another sha256", none, [](Report& r) { r.metadata->sha256 = std::string(64, '0'); }, ExportErrorCode::invalidResponse, ExportPhase::preparing },
        { "csv metadata for a pdf", none, [](Report& r) { r.metadata->kind = core::exporting::DocumentKind::csv; r.metadata->page_count.reset(); }, ExportErrorCode::invalidResponse, ExportPhase::preparing },
        { "prepared without a ticket", none, [](Report& r) { r.ticket.reset(); }, ExportErrorCode::invalidResponse, ExportPhase::preparing },
        { "a ticket that is no id", none, [](Report& r) { r.ticket = "ticket"; }, ExportErrorCode::invalidResponse, ExportPhase::preparing },
        { "may have exported before the claim", none, [](Report& r) { r.may_have_exported = true; }, ExportErrorCode::invalidResponse, ExportPhase::preparing, true },
        { "a phase outside the table", none, [](Report& r) { r.phase = 11; }, ExportErrorCode::invalidResponse, ExportPhase::preparing },
        { "back from prepared to preparing", [](State& s) { s.phase = ExportPhase::prepared; s.ticket = id_b; },
            [](Report& r) { r.phase = 1; r.ticket.reset(); r.metadata.reset(); }, ExportErrorCode::invalidResponse, ExportPhase::prepared },
        { "prepared again after the claim confirms", presenting, [](Report& r) { r.may_have_exported = true; }, std::nullopt, ExportPhase::presenting, true },
        { "exported after the claim", presenting, outcome(4), std::nullopt, ExportPhase::systemReportedExported, true },
        { "exported without may-have", presenting, [&](Report& r) { outcome(4)(r); r.may_have_exported = false; }, ExportErrorCode::invalidResponse, ExportPhase::presenting, true },
        { "exported before the claim", none, outcome(4), ExportErrorCode::invalidResponse, ExportPhase::preparing, true },
        { "descriptor verified on platform 0", presenting, outcome(6), ExportErrorCode::invalidResponse, ExportPhase::presenting, true },
        { "failed once it may have left", presenting, outcome(9), std::nullopt, ExportPhase::unknown, true },
        { "unknown without a document", presenting, [&](Report& r) { outcome(10)(r); r.document.reset(); r.metadata.reset(); }, std::nullopt, ExportPhase::unknown, true },
        { "no document for another phase", presenting, [&](Report& r) { outcome(4)(r); r.document.reset(); }, ExportErrorCode::invalidResponse, ExportPhase::presenting, true },
        { "another document", none, [](Report& r) { r.document = core::exporting::ExportDocument { core::exporting::DocumentKind::pdf, 1 }; }, ExportErrorCode::invalidResponse, ExportPhase::preparing },
    };
    for (auto const& c : cases) {
        ExportApp app(with_host_platform);
        auto operation = app.begin(ExportFamily::exporting);
        {
            // The lock is confined to this block, as the report is applied to the same state
            // afterwards. Length and digest are set by hand here; in a real run the prepare stores
            // them, and the report's metadata is compared with them.
            auto state = operation->state.lock();
            (*state)->phase = ExportPhase::preparing;
            (*state)->expected_byte_length = pdf_bytes().size();
            (*state)->expected_digest = pdf_sha256();
            c.state(**state);
        }
        // Valid as it stands: the default key, a ticket in upper case, matching metadata and
        // document, may-have false, wire phase 2 and version 2. Applied unchanged to a preparing
        // operation it gives prepared.
        Report report { { id_a, id_b }, upper(id_b), pdf_metadata(), core::exporting::ExportDocument {}, false, 2, 2 };
        c.change(report);
        // Applied directly and not through a command, so the retirement that follows a refused
        // report is left out and the phase after a refusal is the one before it.
        auto applied = core::exporting::apply_export_status_report(app.broker(), *operation, report);
        EXPECT_EQ(applied ? std::nullopt : std::optional(applied.error().code), c.refused) << c.name;
        auto state = operation->state.lock();
        EXPECT_EQ((*state)->phase, c.after) << c.name;
        EXPECT_EQ((*state)->may_have, c.may_have_after) << c.name;
        // The open flag is kept apart from the phase and can be read without the lock, so the two
        // must change together.
        EXPECT_EQ(operation->open.load(), core::exporting::is_open_phase(c.after)) << c.name;
    }
}

TEST(ExportHandoff, platform_one_reports_name_a_csv_type_and_are_applied_after_their_own_checks)
{
    // Length 4 and a digest of 64 letters are made up; what matters is that the operation below
    // expects the same values. A CSV has no page count, so that field is empty.
    core::exporting::ExportMetadata const metadata { core::exporting::DocumentKind::csv, "Quillarium-results.csv", 4, std::string(64, 'a'), std::nullopt };
    struct Case {
        std::string name;
        std::uint8_t phase;
        std::optional<std::string> mime;
        std::optional<ExportErrorCode> refused;
        ExportPhase after;
    };
    // The outcomes accepted depend on the platform: here 6 is taken and 4 refused, while the table
    // for platform 0 has it the other way round. A cancelled report must come without metadata,
    // even though the operation has its own recorded.
    std::vector<Case> const cases {
        { "descriptor verified", 6, "text/csv", std::nullopt, ExportPhase::descriptorVerified },
        { "system reported exported", 4, "text/csv", ExportErrorCode::invalidResponse, ExportPhase::presenting },
        { "another type", 6, "text/plain", ExportErrorCode::invalidResponse, ExportPhase::presenting },
        { "cancelled with metadata", 5, "text/csv", ExportErrorCode::invalidResponse, ExportPhase::presenting },
        { "cancelled without metadata", 5, std::nullopt, std::nullopt, ExportPhase::systemReportedCancelled },
    };
    for (auto const& c : cases) {
        ExportApp app({ .platform = ExportPlatform::csvOnly, .export_enabled = 1, .share_enabled = 0 });
        auto& host = app.register_host();
        auto operation = app.begin(ExportFamily::exporting, { core::exporting::DocumentKind::csv, 1 });
        {
            // The state as it is after a present. As may-have is set, a refusal that retires the
            // operation as failed ends in unknown.
            auto state = operation->state.lock();
            (*state)->phase = ExportPhase::presenting;
            (*state)->claimed = true;
            (*state)->may_have = true;
            (*state)->expected_byte_length = 4;
            (*state)->expected_digest = std::string(64, 'a');
            (*state)->metadata = metadata;
        }
        // Type and metadata travel in one record on this platform, so a case without a type sends
        // no metadata at all.
        std::optional<core::exporting::CsvReportMetadata> reported;
        if (c.mime)
            reported = core::exporting::CsvReportMetadata { metadata, *c.mime };
        host.exports->then(Host::ExportStep::now(reply(core::exporting::ExportCsvStatusReport { { id_a, id_b }, std::nullopt, reported, true, c.phase, 2 })));
        // Goes through the dispatcher, unlike the previous table, so a refused report also ends
        // the operation.
        auto answer = answer_json(app.call("native_export_status", { { "version", 2 }, { "operationId", id_a }, { "generation", id_b } }));
        if (c.refused) {
            EXPECT_EQ(error_of(answer)["code"], core::exporting::export_error_code_name(*c.refused)) << c.name;
            EXPECT_EQ(phase_of(*operation), ExportPhase::unknown) << c.name << ": retired as failed, which may-have turns unknown";
        } else {
            EXPECT_EQ(answer["phase"], core::exporting::export_phase_name(c.after)) << c.name << " " << answer.dump();
            // Phase 5 is the single accepted outcome whose receipt shows no metadata.
            EXPECT_EQ(answer["metadata"].is_null(), c.phase == 5) << c.name;
        }
    }
}


TEST(ExportHandoff, a_report_refused_for_an_unusable_state_is_answered_as_it_is_and_retires_nothing)
{
    Json const receipt { { "operationId", id_a }, { "generation", id_b } };
    // Each platform has its own report type, so both ways of applying one are tried. A CSV
    // operation is used because both platforms take it.
    for (auto platform : { ExportPlatform::pdfAndCsv, ExportPlatform::csvOnly }) {
        ExportApp app({ .platform = platform, .export_enabled = 1, .share_enabled = 0 });
        auto& host = app.register_host();
        auto operation = app.begin(ExportFamily::exporting, { core::exporting::DocumentKind::csv, 1 });
        host.exports->then(Host::ExportStep::held());
        auto pending = app.call_async("native_export_status", key_args(receipt));
        ASSERT_TRUE(host.exports->wait_for_held(1));
        // Poisoned after the request has gone out and before the answer is released, so the status
        // passes its first checks and meets the unusable state just when it applies the report.
        operation->state.poison();
        if (platform == ExportPlatform::pdfAndCsv)
            host.exports->release(report(receipt, 2, id_b, false));
        else
            host.exports->release(reply(core::exporting::ExportCsvStatusReport { host_key(receipt), std::nullopt, std::nullopt, false, 2, 2 }));
        auto answer = answer_json(pending.get());
        // The code is invalidRequest and not invalidResponse, since the host's report is not at
        // fault. For the same reason the operation stays open and no cancel is sent.
        EXPECT_EQ(error_of(answer)["code"], "invalidRequest") << "platform " << int(platform) << " " << answer.dump();
        EXPECT_EQ(error_of(answer)["mayHaveExported"], false) << "platform " << int(platform);
        EXPECT_TRUE(operation->open.load()) << "platform " << int(platform);
        EXPECT_TRUE(settles(app, [&] { return cancels_of(host) == 0; })) << "platform " << int(platform) << ": nothing was retired";
    }
}

TEST(ShareHandoff, a_share_runs_from_probe_to_claim_and_its_cancel_tells_the_host_once)
{
    ExportApp app(with_host_platform);
    auto& host = app.register_host();
    // The share capabilities are answered from the export side's probe; false here is what comes
    // back as hardwareValidated.
    host.exports->then(Host::ExportStep::now(available(false)));
    auto capabilities = answer_json(app.call("native_share_capabilities", Json::object()));
    EXPECT_EQ(capabilities["supported"], true);
    EXPECT_EQ(capabilities["hardwareValidated"], false);

    auto begun = begin_share(app, host);
    ASSERT_EQ(begun.value("family", ""), "share") << begun.dump();
    EXPECT_EQ(begun["version"], 1);
    EXPECT_EQ(begun["operationId"], id_a);
    EXPECT_EQ(begun["remainingMs"], 180000);

    host.shares->then(Host::ShareStep::now(share_answer(share_status(begun, "preparing", false))));
    auto prepared = share_prepare(app, begun);
    EXPECT_EQ(prepared["phase"], "preparing") << prepared.dump();
    // The content's digest is stored by a callback that goes out with the prepare and that the
    // host runs. The later status report is checked against this value.
    EXPECT_EQ((*app.current()->state.lock())->expected_digest, pdf_sha256()) << "the step stored the content's digest";

    host.shares->then(Host::ShareStep::now(share_answer(share_report(begun, "prepared", upper(id_b), false))));
    auto status = answer_json(app.call("native_share_status", share_request(begun)));
    EXPECT_EQ(status["phase"], "prepared") << status.dump();
    EXPECT_EQ(status["ticket"], id_b);

    host.shares->then(Host::ShareStep::now(share_answer(share_present_answer(begun, true, true))));
    auto claimed = answer_json(app.call("native_share_present", share_request(begun, { { "ticket", id_b } })));
    EXPECT_EQ(claimed["phase"], "claimed") << claimed.dump();
    EXPECT_EQ(claimed["mayHaveShared"], true);
    // Four share calls were made, begin, prepare, status and present, and the host ran the
    // callback of each. The probe went through the export side and is not among them.
    auto const steps = host.step_results();
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_TRUE(std::ranges::all_of(steps, [](auto const& step) { return step.has_value(); }));

    // The host says nothing was shared, but the receipt still reads unknown: the claim has been
    // made, and a later "no" does not take it back.
    host.shares->then(Host::ShareStep::now(share_answer(share_status(begun, "cancelled", false))));
    auto cancelled = answer_json(app.call("native_share_cancel", share_request(begun)));
    EXPECT_EQ(cancelled["phase"], "unknown") << "it may have been shared";
    EXPECT_TRUE(settles(app, [&] { return cancels_of(host) == 1; }));
    EXPECT_EQ(cancelled_key(host), recorded_key(begun));
    EXPECT_TRUE(host.step_results().back()) << "the cancel's deadline had not passed";
    EXPECT_EQ(answer_json(app.call("native_share_cancel", share_request(begun)))["phase"], "unknown");
    // A probe after the repeated cancel gives a second drain time to show itself, so the count of
    // one is read after it would have been sent.
    host.exports->then(Host::ExportStep::now(available()));
    (void)app.call("native_share_capabilities", Json::object());
    EXPECT_EQ(cancels_of(host), 1u);
}

TEST(ShareHandoff, cancel_ends_each_open_phase_and_a_late_cancel_answer_still_marks_it)
{
    // Presenting is left out because may-have is already set there and a cancel gives unknown at
    // once, which would hide the change this test looks for.
    for (auto const reached : { ExportPhase::reserved, ExportPhase::preparing, ExportPhase::prepared }) {
        ExportApp app(with_host_platform);
        auto& host = app.register_host();
        auto receipt = share_up_to(app, host, reached);
        ASSERT_FALSE(receipt.contains("error")) << receipt.dump();
        host.shares->then(Host::ShareStep::held());
        auto cancelled = answer_json(app.call("native_share_cancel", share_request(receipt)));
        // Answered while the host still holds its cancel call, so the receipt does not wait for
        // the host.
        EXPECT_EQ(cancelled["phase"], "cancelled") << cancelled.dump();
        // The host answers that the data may have left after all.
        ASSERT_TRUE(host.shares->wait_for_held(1));
        host.shares->release(share_answer(share_status(receipt, "cancelled", true)));
        // Here a final phase does change: cancelled turns into unknown, because the host's answer
        // says the data may have left and cancelled would then be wrong. The change comes after
        // the caller's receipt, so a later status is what shows it.
        EXPECT_TRUE(settles(app, [&] { return phase_of(*app.current()) == ExportPhase::unknown; }));
        EXPECT_TRUE((*app.current()->state.lock())->may_have);
    }
}

TEST(ShareHandoff, steps_refuse_a_wrong_ticket_and_a_contended_lock_as_busy)
{
    ExportApp app(with_host_platform);
    auto operation = app.begin(ExportFamily::sharing);
    {
        // The lock is released at the end of this block. The step answers busy when it finds the
        // lock taken, so holding it longer would spoil the checks below.
        auto state = operation->state.lock();
        (*state)->phase = ExportPhase::prepared;
        (*state)->ticket = id_b;
    }
    auto const broker = app.broker().shared_from_this();
    // Set by a step that really changed the operation. It lets the command tell an answer whose
    // step ran from one whose step was left out.
    auto committed = std::make_shared<std::atomic<bool>>(false);
    // `apply_share_step` gives back the callback that the host would run; the last pair of
    // parentheses runs it at once on this thread.
    auto const step = [&](core::exporting::ShareStep payload) { return core::exporting::apply_share_step(broker, operation, payload, committed)(); };

    // A wrong ticket and a step in the wrong phase are both answered busy, and neither sets
    // `committed`.
    EXPECT_EQ(step(core::exporting::SharePresentStep { id_a }).error().code, ExportErrorCode::busy);
    EXPECT_EQ(step(core::exporting::SharePreparedStep { 1, std::string(64, 'a') }).error().code, ExportErrorCode::busy) << "not reserved";
    EXPECT_FALSE(committed->load());
    {
        auto held = operation->state.lock();
        // The step tries the lock and does not wait for it. It runs here on the thread that holds
        // the lock, where waiting would never end.
        EXPECT_EQ(step(core::exporting::SharePresentStep { id_b }).error().code, ExportErrorCode::busy) << "the lock is held";
    }
    EXPECT_EQ(phase_of(*operation), ExportPhase::prepared);
    EXPECT_TRUE(step(core::exporting::ShareCheckStep {}));
    EXPECT_FALSE(committed->load()) << "a check changes nothing";
    EXPECT_TRUE(step(core::exporting::SharePresentStep { id_b }));
    EXPECT_TRUE(committed->load());
    EXPECT_EQ(phase_of(*operation), ExportPhase::presenting);
    // The first present moved the phase and took the claim, so the same ticket is now refused.
    EXPECT_EQ(step(core::exporting::SharePresentStep { id_b }).error().code, ExportErrorCode::busy) << "claimed once";

    operation->state.poison();
    EXPECT_EQ(step(core::exporting::SharePresentStep { id_b }).error().code, ExportErrorCode::invalidResponse);
    core::exporting::retire_operation(app.broker(), *operation, ExportPhase::cancelled);
    // Once the operation has been retired the answer is expired, even though its state is also
    // poisoned, which a moment ago gave invalidResponse.
    EXPECT_EQ(step(core::exporting::ShareCheckStep {}).error().code, ExportErrorCode::expired);
}

TEST(ShareHandoff, an_answer_whose_step_was_not_applied_is_refused)
{
    for (bool present : { false, true }) {
        ExportApp app(with_host_platform);
        auto& host = app.register_host();
        auto receipt = share_up_to(app, host, present ? ExportPhase::prepared : ExportPhase::reserved);
        // Switched off after the phase has been reached, as the earlier steps needed their
        // callbacks to run. From here the host answers correctly but leaves the callback out.
        host.runs_steps = false;
        Json answer;
        if (present) {
            host.shares->then(Host::ShareStep::now(share_answer(share_present_answer(receipt, true, true))));
            answer = answer_json(app.call("native_share_present", share_request(receipt, { { "ticket", id_b } })));
        } else {
            host.shares->then(Host::ShareStep::now(share_answer(share_status(receipt, "preparing", false))));
            answer = share_prepare(app, receipt);
        }
        // The answer itself is correct, yet it is refused: without its step the digest or the
        // claim was not recorded, and accepting it would put the receipt ahead of the operation.
        EXPECT_EQ(error_of(answer)["code"], "invalidResponse") << answer.dump();
        // The present answer says the data may have left: refused, it still leaves the outcome unknown.
        EXPECT_EQ(phase_of(*app.current()), present ? ExportPhase::unknown : ExportPhase::failed);
    }
}

TEST(ShareHandoff, status_reports_are_verified_before_they_are_applied)
{
    struct Case {
        std::string name;
        ExportPhase reached;
        std::function<Json(Json const&)> report;
        std::string phase; // the receipt's, or the error code
        bool may_have; // a report with the key that says shared marks the operation, refused or not
    };
    // Builds a complete report for a given receipt and then alters it. The captures are by value
    // because the functions are stored in the table and called later.
    auto const changed = [](std::string const& phase, Json ticket, bool may_have, std::function<void(Json&)> change = {}) {
        return [=](Json const& receipt) {
            auto record = share_report(receipt, phase, ticket, may_have);
            if (change)
                change(record);
            return record;
        };
    };
    // The mark is set just when the head of the report is right: may-have before the claim sets
    // it, while the same hint under another family does not. A page count of 1001 is one over the
    // limit. After the claim, "prepared" is read as a confirmation and the receipt stays claimed.
    std::vector<Case> const cases {
        { "prepared without a ticket", ExportPhase::preparing, changed("prepared", nullptr, false), "invalidResponse", false },
        { "preparing with a ticket", ExportPhase::preparing, changed("preparing", id_b, false, [](Json& r) { r["metadata"] = nullptr; }), "invalidResponse", false },
        { "may have shared before the claim", ExportPhase::preparing, changed("prepared", id_b, true), "invalidResponse", true },
        { "a csv page count", ExportPhase::preparing, changed("prepared", id_b, false, [](Json& r) { r["metadata"]["pageCount"] = 1001; }), "invalidResponse", false },
        { "another digest", ExportPhase::preparing, changed("prepared", id_b, false, [](Json& r) { r["metadata"]["sha256"] = std::string(64, '0'); }), "invalidResponse", false },
        { "another family", ExportPhase::preparing, changed("prepared", id_b, false, [](Json& r) { r["family"] = "export"; }), "invalidResponse", false },
        { "another family that says shared", ExportPhase::preparing, changed("prepared", id_b, true, [](Json& r) { r["family"] = "export"; }), "invalidResponse", false },
        { "back to preparing", ExportPhase::prepared, changed("preparing", nullptr, false, [](Json& r) { r.erase("metadata"); }), "invalidResponse", false },
        { "prepared again after the claim", ExportPhase::presenting, changed("prepared", id_b, true), "claimed", true },
        { "cancelled once it may have left", ExportPhase::presenting, changed("cancelled", nullptr, true), "unknown", true },
        { "unknown without a document", ExportPhase::presenting, changed("unknown", nullptr, true, [](Json& r) { r.erase("document"); r.erase("metadata"); }), "unknown", true },
        { "claimed", ExportPhase::presenting, changed("claimed", nullptr, true), "claimed", true },
    };
    for (auto const& c : cases) {
        ExportApp app(with_host_platform);
        auto& host = app.register_host();
        auto receipt = share_up_to(app, host, c.reached);
        ASSERT_FALSE(receipt.contains("error")) << c.name << " " << receipt.dump();
        host.shares->then(Host::ShareStep::now(share_answer(c.report(receipt))));
        auto answer = answer_json(app.call("native_share_status", share_request(receipt)));
        // Errors and receipts both carry mayHaveShared, so picking the right object lets one pair
        // of expectations serve both kinds of case.
        auto const shown = answer.contains("error") ? error_of(answer) : answer;
        EXPECT_EQ(shown.contains("code") ? shown["code"] : shown["phase"], c.phase) << c.name << " " << answer.dump();
        EXPECT_EQ(shown["mayHaveShared"], c.may_have) << c.name;
    }
}

TEST(ShareHandoff, prepare_takes_only_a_preparing_answer_and_one_that_says_shared_marks_the_operation)
{
    struct Case {
        std::string name;
        std::function<void(Json&)> change;
        bool may_have;
        std::string later; // the phase a later status reads
    };
    // May-have is believed from an answer with the right key and version even when its content is
    // refused, and then the operation ends unknown. With another key or version it is ignored and
    // the operation ends failed.
    std::vector<Case> const cases {
        { "says shared", [](Json& a) { a["mayHaveShared"] = true; }, true, "unknown" },
        { "says prepared", [](Json& a) { a["phase"] = "prepared"; }, false, "failed" },
        { "version 2", [](Json& a) { a["version"] = 2; }, false, "failed" },
        { "another key that says shared", [](Json& a) { a["key"]["generation"] = id_a; a["mayHaveShared"] = true; }, false, "failed" },
        { "version 2 that says shared", [](Json& a) { a["version"] = 2; a["mayHaveShared"] = true; }, false, "failed" },
    };
    for (auto const& c : cases) {
        ExportApp app(with_host_platform);
        auto& host = app.register_host();
        auto receipt = share_up_to(app, host, ExportPhase::reserved);
        auto status = share_status(receipt, "preparing", false);
        c.change(status);
        host.shares->then(Host::ShareStep::now(share_answer(status)));
        auto answer = share_prepare(app, receipt);
        EXPECT_EQ(error_of(answer)["code"], "invalidResponse") << c.name << " " << answer.dump();
        EXPECT_EQ(error_of(answer)["mayHaveShared"], c.may_have) << c.name;
        // Nothing is scripted for this status, as the refused prepare has already ended the
        // operation and the answer comes from its record.
        auto later = answer_json(app.call("native_share_status", share_request(receipt)));
        EXPECT_EQ(later["phase"], c.later) << c.name << " " << later.dump();
        EXPECT_EQ(later["mayHaveShared"], c.may_have) << c.name;
    }
}

TEST(ExportHandoff, a_failed_present_leaves_the_outcome_unknown_and_tells_the_host_once)
{
    struct Case {
        std::string name;
        ExportFamily family;
        std::string ticket;
        std::function<void(Host&, Json const&)> answer; // none: the host is not reached
        std::string code;
        ExportPhase after;
        bool may_have;
    };
    // The answer is made from the receipt at the moment of use, because the generation in its key
    // is new for each begin and cannot be written into the table.
    auto const export_answer = [](std::function<core::exporting::ExportHostAnswer(Json const&)> make) {
        return [=](Host& h, Json const& r) { h.exports->then(Host::ExportStep::now(make(r))); };
    };
    auto const share_answered = [](bool accepted, bool may_have) {
        return [=](Host& h, Json const& r) { h.shares->then(Host::ShareStep::now(share_answer(share_present_answer(r, accepted, may_have)))); };
    };
    std::string const unhyphenated = "b7e2a1c45d6f4a8b8c9d0e1f2a3b4c5d";
    // Some UUID parsers also accept a form without hyphens or in braces. A ticket has to be in the
    // hyphenated form, so both are refused, and the braced one would otherwise be the right
    // ticket.
    std::string const braced = std::string("{") + id_b + "}";
    // Two groups. Once the present has been sent, any bad answer, even a refusal by the host,
    // leaves the outcome unknown, because the host may have acted. A ticket in the wrong form is
    // refused before the claim, so the operation stays prepared, keeps its ticket and can still be
    // presented.
    std::vector<Case> const cases {
        { "export not accepted", ExportFamily::exporting, id_b,
            export_answer([](Json const& r) { return reply(core::exporting::ExportPresentAnswer { host_key(r), false, 2 }); }), "invalidResponse", ExportPhase::unknown, true },
        { "export version 1", ExportFamily::exporting, id_b,
            export_answer([](Json const& r) { return reply(core::exporting::ExportPresentAnswer { host_key(r), true, 1 }); }), "invalidResponse", ExportPhase::unknown, true },
        { "export refused by the host", ExportFamily::exporting, id_b,
            export_answer([](Json const&) { return core::exporting::ExportHostAnswer(std::unexpected(core::exporting::export_error(ExportErrorCode::unavailable))); }), "unavailable", ExportPhase::unknown, true },
        { "share not accepted", ExportFamily::sharing, id_b, share_answered(false, true), "invalidResponse", ExportPhase::unknown, true },
        { "share not saying shared", ExportFamily::sharing, id_b, share_answered(true, false), "invalidResponse", ExportPhase::unknown, true },
        { "export ticket without hyphens", ExportFamily::exporting, unhyphenated, {}, "invalidRequest", ExportPhase::prepared, false },
        { "share ticket without hyphens", ExportFamily::sharing, unhyphenated, {}, "invalidRequest", ExportPhase::prepared, false },
        { "share ticket braced", ExportFamily::sharing, braced, {}, "invalidRequest", ExportPhase::prepared, false },
    };
    for (auto const& c : cases) {
        ExportApp app(with_host_platform);
        auto& host = app.register_host();
        auto receipt = up_to(app, host, c.family, ExportPhase::prepared);
        ASSERT_EQ(receipt["phase"], "prepared") << c.name << " " << receipt.dump();
        // A refused ticket is refused before anything else is looked at: even while
        // a probe holds the host-call flag, it answers invalidRequest, not busy.
        std::optional<std::future<framework::Answer>> probe;
        if (!c.answer) {
            host.exports->then(Host::ExportStep::held());
            probe = app.call_async("native_export_capabilities", Json::object());
            ASSERT_TRUE(host.exports->wait_for_held(1));
        } else {
            c.answer(host, receipt);
        }
        // Counted after the probe is held, so the probe is included and an unchanged number means
        // that the present reached neither side of the host.
        auto const calls = host.exports->calls() + host.shares->calls();
        auto answer = c.family == ExportFamily::exporting
            ? present(app, receipt, c.ticket)
            : answer_json(app.call("native_share_present", share_request(receipt, { { "ticket", c.ticket } })));
        auto error = error_of(answer);
        EXPECT_EQ(error["code"], c.code) << c.name << " " << answer.dump();
        EXPECT_EQ(error[c.family == ExportFamily::exporting ? "mayHaveExported" : "mayHaveShared"], c.may_have) << c.name;
        EXPECT_EQ(phase_of(*app.current()), c.after) << c.name;
        if (probe) {
            EXPECT_EQ(host.exports->calls() + host.shares->calls(), calls) << c.name << ": refused before the host";
            host.exports->release(available());
            (void)probe->get();
        }
        // A cancel is owed just where the operation ended; after a ticket refusal it is still open
        // and the host must keep its session.
        auto const cancels = c.answer ? 1u : 0u;
        EXPECT_TRUE(settles(app, [&] { return cancels_of(host) == cancels; })) << c.name << ": " << cancels_of(host);
    }
}

TEST(ExportHandoff, a_content_refusal_leaves_the_operation_reserved_and_only_one_prepare_passes)
{
    // A CSV sent as content for a PDF operation: the base64 is valid, so it is the check of the
    // content itself that refuses it.
    auto const not_a_pdf = codec::encode_base64(fixture("roster.csv"));
    for (auto const family : { ExportFamily::exporting, ExportFamily::sharing }) {
        auto const name = family == ExportFamily::exporting ? "export" : "share";
        ExportApp app(with_host_platform);
        auto& host = app.register_host();
        auto receipt = up_to(app, host, family, ExportPhase::reserved);
        // The number of calls made so far is the baseline. The refused content must leave it as it
        // is, and the prepare that succeeds may add one.
        auto const calls = host.exports->calls() + host.shares->calls();
        auto const prepare_with = [&](std::string const& content) {
            if (family == ExportFamily::exporting) {
                auto args = key_args(receipt);
                args["contentBase64"] = content;
                return answer_json(app.call("native_export_prepare", args));
            }
            return answer_json(app.call("native_share_prepare", share_request(receipt, { { "contentBase64", content } })));
        };

        auto refused = prepare_with(not_a_pdf);
        EXPECT_EQ(error_of(refused)["code"], "invalidRequest") << name << " " << refused.dump();
        // A content error is the caller's to put right, so the operation stays reserved and open,
        // and the prepare below succeeds on the same receipt.
        EXPECT_EQ(phase_of(*app.current()), ExportPhase::reserved) << name;
        EXPECT_TRUE(app.current()->open.load()) << name;
        EXPECT_EQ(host.exports->calls() + host.shares->calls(), calls) << name << ": refused before the host";

        // Two answers: a second prepare that wrongly reached the host would get one.
        for (int i = 0; i < 2; ++i) {
            if (family == ExportFamily::exporting)
                host.exports->then(Host::ExportStep::now(acknowledged(receipt, true)));
            else
                host.shares->then(Host::ShareStep::now(share_answer(share_status(receipt, "preparing", false))));
        }
        auto prepared = prepare_with(pdf_base64());
        EXPECT_EQ(prepared["phase"], "preparing") << name << " " << prepared.dump();

        auto again = prepare_with(pdf_base64());
        // The two families word it differently: the export prepare answers invalidRequest in a
        // wrong phase, the share prepare busy. Neither changes the phase or reaches the host.
        EXPECT_EQ(error_of(again)["code"], family == ExportFamily::exporting ? "invalidRequest" : "busy") << name << " " << again.dump();
        EXPECT_EQ(phase_of(*app.current()), ExportPhase::preparing) << name;
        EXPECT_EQ(host.exports->calls() + host.shares->calls(), calls + 1) << name << ": the second prepare reached no host";
    }
}

TEST(ExportHandoff, a_cancel_owed_while_another_drain_runs_is_sent_once_that_drain_lets_go)
{
    for (auto const family : { ExportFamily::exporting, ExportFamily::sharing }) {
        auto const name = family == ExportFamily::exporting ? "export" : "share";
        ExportApp app(with_host_platform);
        auto& host = app.register_host();
        auto const cancel = [&](std::string const& id, std::string const& generation) {
            Json const pair { { "operationId", id }, { "generation", generation } };
            auto answer = family == ExportFamily::exporting
                ? answer_json(app.call("native_export_cancel", key_args(pair)))
                : answer_json(app.call("native_share_cancel", share_request(pair)));
            EXPECT_EQ(answer["phase"], "cancelled") << name << " " << answer.dump();
        };
        // Any answer lets the drain go on, even an error or an empty object, since the operation
        // has already ended. The result tells whether a held call was there to release.
        auto const answer_oldest_cancel = [&] {
            return family == ExportFamily::exporting
                ? host.exports->release(core::exporting::ExportHostAnswer(std::unexpected(core::exporting::export_error(ExportErrorCode::cancelled))))
                : host.shares->release(share_answer(Json::object()));
        };

        // A's cancel stays with the host, its drain holding the drain byte.
        ASSERT_TRUE(app.begin(family, {}, id_a, id_b));
        cancel(id_a, id_b);
        ASSERT_TRUE(settles(app, [&] { return cancels_of(host) == 1; })) << name;

        // B ends while A's drain runs: its cancel waits for that drain.
        ASSERT_TRUE(app.begin(family, {}, id_b, id_a));
        cancel(id_b, id_a);
        // B's cancel command has been answered, but the host has still seen one cancel: two drains
        // do not run side by side.
        EXPECT_TRUE(settles(app, [&] { return cancels_of(host) == 1; })) << name;

        ASSERT_TRUE(answer_oldest_cancel()) << name;
        EXPECT_TRUE(settles(app, [&] { return cancels_of(host) == 2; })) << name << ": " << cancels_of(host);
        // Checks the order as well as the number: A's key first, then B's. A drain that looked
        // only at the current operation would send B's key without A's answer mattering.
        EXPECT_EQ(cancelled_keys(host), (std::vector { key_of(id_a, id_b), key_of(id_b, id_a) })) << name;

        ASSERT_TRUE(answer_oldest_cancel()) << name;
        auto const flags = app.broker().host_call_flags();
        // Waits until the drain has given up its flag, so a further cancel would already have been
        // sent when the count is read.
        EXPECT_TRUE(settles(app, [&] { return !flags->is_set(core::mobile_wait::HostCallFlag::retireDrain); })) << name;
        EXPECT_EQ(cancels_of(host), 2u) << name << ": each cancel once";
    }
}

TEST(ShareHandoff, a_retire_drain_gives_the_hosts_cancel_5_s)
{
    ExportApp app(with_host_platform);
    auto& host = app.register_host();
    auto receipt = share_up_to(app, host, ExportPhase::reserved);
    host.shares->then(Host::ShareStep::held());
    EXPECT_EQ(answer_json(app.call("native_share_cancel", share_request(receipt)))["phase"], "cancelled");
    ASSERT_TRUE(host.shares->wait_for_held(1));
    // A copy of the recorded call, which includes its callback, so the test can run the callback
    // itself at chosen times.
    auto const cancel = host.shares->requests().back();
    ASSERT_TRUE(std::holds_alternative<core::exporting::ExportCancelRequest>(cancel.request));
    // The host asks the cancel's callback whether the drain still waits for it.
    app.clock->advance(std::chrono::seconds(5) - std::chrono::nanoseconds(1));
    // Valid until just before 5 s and expired at exactly 5 s, so the limit is again inclusive.
    // Trying the callback does not use it up, as the second call gets its own answer.
    EXPECT_TRUE(cancel.step());
    app.clock->advance(std::chrono::nanoseconds(1));
    auto const late = cancel.step();
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().code, ExportErrorCode::expired);
    // The held call is answered at the end, so the application does not close with a cancel still
    // waiting at the host.
    host.shares->release(share_answer(share_status(receipt, "cancelled", false)));
}

TEST(ShareHandoff, late_answers_record_the_key_once_and_change_no_final_phase)
{
    // A late begin answer records the key, and one cancel with it follows.
    {
        ExportApp app(with_host_platform);
        auto& host = app.register_host();
        host.exports->then(Host::ExportStep::now(available()));
        host.shares->then(Host::ShareStep::held());
        auto pending = app.call_async("native_share_begin",
            { { "request", { { "version", 1 }, { "family", "share" }, { "operationId", id_a }, { "document", pdf_document() } } } });
        ASSERT_TRUE(host.shares->wait_for_held(1));
        // The same 12 s as for an export begin, reached in one step; the nanosecond before it is
        // tested there.
        app.clock->advance(std::chrono::seconds(12));
        EXPECT_EQ(error_of(answered(app, pending))["code"], "expired");
        auto const request = std::get<core::exporting::ExportBeginRequest>(host.shares->requests().back().request);
        // The caller got an error and no receipt, so a small one is put together from the request
        // to give the cancel's answer its key. It is scripted before the late echo is released, as
        // the echo sets off the cancel.
        host.shares->then(Host::ShareStep::now(share_answer(share_status(Json { { "operationId", request.operation_id },
            { "generation", request.generation } }, "cancelled", false))));
        host.shares->release(share_echo_of(request));
        EXPECT_TRUE(settles(app, [&] { return cancels_of(host) == 1; }));
        EXPECT_EQ(cancelled_key(host), key_of(request.operation_id, request.generation));
        EXPECT_EQ(phase_of(*app.current()), ExportPhase::failed);
    }
    // A late status answer drains once.
    {
        ExportApp app(with_host_platform);
        auto& host = app.register_host();
        auto receipt = share_up_to(app, host, ExportPhase::preparing);
        // The first step is for the status, the second for the cancel that is sent while the
        // status is still held.
        host.shares->then(Host::ShareStep::held()).then(Host::ShareStep::now(share_answer(share_status(receipt, "cancelled", false))));
        auto pending = app.call_async("native_share_status", share_request(receipt));
        ASSERT_TRUE(host.shares->wait_for_held(1));
        app.clock->advance(std::chrono::seconds(12));
        EXPECT_EQ(error_of(answered(app, pending))["code"], "expired");
        // Here the families differ: the export status that waited too long left its operation
        // failed, while the share one leaves it expired, though both callers see the code expired.
        EXPECT_EQ(phase_of(*app.current()), ExportPhase::expired) << "an expired share wait retires as expired";
        EXPECT_TRUE(settles(app, [&] { return cancels_of(host) == 1; }));
        // The report would be valid for a preparing operation, so it is the lateness alone that
        // keeps it from being applied.
        host.shares->release(share_answer(share_report(receipt, "prepared", id_b, false)));
        auto const flags = app.broker().host_call_flags();
        // The host-call flag must be free before the probe below can run; the probe in turn gives
        // a second drain the chance to appear before the count is read.
        EXPECT_TRUE(settles(app, [&] { return !flags->is_set(core::mobile_wait::HostCallFlag::hostCall); })) << "the late call ended";
        host.exports->then(Host::ExportStep::now(available()));
        (void)app.call("native_share_capabilities", Json::object());
        EXPECT_EQ(phase_of(*app.current()), ExportPhase::expired);
        EXPECT_EQ(cancels_of(host), 1u);
    }
}
