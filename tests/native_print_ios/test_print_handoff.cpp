// The print hand-off's life cycle against a scripted host, through the real dispatcher.

#include "tests/native_print_ios/print_host_fixture.hpp"

#include "codec/sha256.hpp"

#include <gtest/gtest.h>

using namespace print_testing;
using namespace std::chrono_literals;

namespace {

// The tests send page commands through a PrintHandoffApp under these ids, then compare the JSON
// answers with the requests the scripted host received. Host calls and expiry run asynchronously,
// so a test first waits for an expected request, then for an idle runtime, before it counts.
// operation_b serves where a second operation or a wrong id is needed.
constexpr char operation_a[] = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr char operation_b[] = "1d2c3b4a-5e6f-4a7b-8c9d-0e1f2a3b4c5d";

// Starts with a comma because step_args takes it as extra text that follows the members already
// there.
std::string content_arg(std::string const& pdf) { return R"(,"contentBase64":")" + base64_of(pdf) + "\""; }

// Also the tests' way to read a final phase: cancelling an ended operation leaves its phase alone,
// while cancelling a live one ends it. An answer with no phase, such as an error, gives an empty
// string.
std::string phase_after_cancel(PrintHandoffApp& fixture, std::string const& id, std::string const& generation)
{
    return answer_json(fixture.call("native_ios_print_cancel", fixture.step_args(id, generation))).value("phase", "");
}

// Builds a new GoodHost per request, so it remembers no earlier prepare or present. It suits tests
// that script the status answers themselves or need only begin and cancel answered.
ScriptedPrintHost::Step good_answer(core::print_ios::PrintHostRequest const& request)
{
    return ScriptedPrintHost::Step::now(GoodHost {}.answer(request, 0));
}

// The host holds every request of kind `Held` until the test releases it and answers
// the others as a good host.
template <class Held>
void hold_requests(PrintHandoffApp& fixture)
{
    fixture.host->respond_with([](core::print_ios::PrintHostRequest const& request) {
        if (std::holds_alternative<Held>(request))
            return ScriptedPrintHost::Step::held();
        return good_answer(request);
    });
}

// A status call of `operation_a` that the host holds.
std::future<framework::Answer> held_status_call(PrintHandoffApp& fixture, std::string const& generation)
{
    // The call must be asynchronous, since a blocking one could not return before the test
    // releases the answer. Returning only once the host holds the request lets the caller advance
    // the clock knowing that the wait has begun. EXPECT is used because ASSERT cannot return from
    // a function with a result.
    hold_requests<core::print_ios::PrintStatusRequest>(fixture);
    auto pending = fixture.call_async("native_ios_print_status", fixture.step_args(operation_a, generation));
    EXPECT_TRUE(fixture.host->wait_for_held());
    return pending;
}

core::print_ios::PrintPhase current_phase(PrintHandoffApp& fixture)
{
    // Copies the shared handle, so the broker's lock is let go at the end of this statement and
    // the state lock is taken without it. The broker must have a current operation. Unlike
    // phase_after_cancel, this reads the phase without touching the operation.
    auto const operation = **fixture.broker->current().lock();
    return (*operation->state.lock())->phase;
}

} // namespace

TEST(PrintHandoff, runs_begin_prepare_status_present_status_cancel_and_tells_the_host_once_that_it_ended)
{
    PrintHandoffApp fixture;
    auto const generation = fixture.begin(operation_a);
    // Canonical UUID text: 32 hex digits and 4 hyphens.
    ASSERT_EQ(generation.size(), 36u);

    auto const pdf = small_pdf();
    auto prepared = answer_json(fixture.call("native_ios_print_prepare", fixture.step_args(operation_a, generation, content_arg(pdf))));
    // Prepare only reports that the document was handed over. The ticket and the metadata come
    // with the next status, once the host has described what it holds.
    EXPECT_EQ(prepared["phase"], "preparing") << prepared.dump();
    EXPECT_EQ(prepared["ticket"], nullptr);
    EXPECT_EQ(prepared["metadata"], nullptr);
    EXPECT_EQ(prepared["mayHaveSubmitted"], false);
    // The fake clock has not moved, so the full 180 s remain.
    EXPECT_EQ(prepared["remainingMs"], 180000);

    auto status = answer_json(fixture.call("native_ios_print_status", fixture.step_args(operation_a, generation)));
    EXPECT_EQ(status["phase"], "prepared") << status.dump();
    auto const ticket = status["ticket"].get<std::string>();
    // The digest is computed here from the same bytes, so the metadata is compared with the
    // document itself and not just with what the host said.
    auto const sha256 = codec::sha256_hex(std::span(reinterpret_cast<std::uint8_t const*>(pdf.data()), pdf.size()));
    EXPECT_EQ(status["metadata"], (nlohmann::json { { "byteLength", pdf.size() }, { "sha256", sha256 }, { "pageCount", 1 } }));
    EXPECT_EQ(status["operationId"], operation_a);
    EXPECT_EQ(status["generation"], generation);

    auto presented = answer_json(
        fixture.call("native_ios_print_present", fixture.step_args(operation_a, generation, R"(,"ticket":")" + ticket + "\"")));
    EXPECT_EQ(presented["phase"], "presenting") << presented.dump();
    EXPECT_EQ(presented["ticket"], nullptr) << "the ticket is used up";
    // From the moment the host accepts the presentation a job may exist, so the flag is true
    // before any outcome is known.
    EXPECT_EQ(presented["mayHaveSubmitted"], true);

    auto completed = answer_json(fixture.call("native_ios_print_status", fixture.step_args(operation_a, generation)));
    EXPECT_EQ(completed["phase"], "systemReportedCompleted") << completed.dump();
    // A terminal phase has no time left to report, although the clock still stands at the start.
    EXPECT_EQ(completed["remainingMs"], 0);

    auto cancelled = answer_json(fixture.call("native_ios_print_cancel", fixture.step_args(operation_a, generation)));
    EXPECT_EQ(cancelled["phase"], "systemReportedCompleted") << "a terminal phase stays";
    EXPECT_EQ(cancelled["mayHaveSubmitted"], true);

    ASSERT_TRUE(fixture.host->wait_for(cancel_request, 1));
    ASSERT_TRUE(fixture.idle());
    auto const requests = fixture.host->requests();
    // Begin, prepare, status, present, status and one cancel. The page's own cancel came after the
    // operation had completed and adds no second one.
    ASSERT_EQ(requests.size(), 6u);
    auto const& cancel = std::get<core::print_ios::PrintCancelRequest>(requests.back());
    EXPECT_EQ(core::mobile_wait::canonical_text(cancel.key.operation_id), operation_a);
    EXPECT_EQ(core::mobile_wait::canonical_text(cancel.key.generation), generation);
    // A second cancel retires nothing more and tells the host nothing more.
    EXPECT_EQ(phase_after_cancel(fixture, operation_a, generation), "systemReportedCompleted");
    // Without this wait a surplus cancel still on its way would escape the count.
    ASSERT_TRUE(fixture.idle());
    EXPECT_EQ(fixture.host->count_of(cancel_request), 1u);
}

TEST(PrintHandoff, a_begin_while_an_operation_lives_is_busy_and_one_after_it_expired_replaces_it)
{
    PrintHandoffApp fixture;
    auto const generation = fixture.begin(operation_a);
    // The refusal concerns the new operation, for which nothing was printed, so its flag is false.
    EXPECT_EQ(answer_json(fixture.call("native_ios_print_begin", R"({"version":1,"operationId":")" + std::string(operation_b) + "\"}")),
        (nlohmann::json { { "code", "busy" }, { "message", "原打印操作仍在处理中，请稍后核对状态" }, { "mayHaveSubmitted", false } }));

    // Exactly the lifetime, which already counts as expired. The test does not wait for the expiry
    // task, so the begin has to succeed whether or not that task has run.
    fixture.clock->advance(180s);
    auto const second = fixture.begin(operation_b);
    EXPECT_NE(second, generation);
    // The replaced one is no longer the broker's: the page hears that nothing may be assumed.
    auto stale = answer_json(fixture.call("native_ios_print_status", fixture.step_args(operation_a, generation)));
    EXPECT_EQ(stale["phase"], "unknown") << stale.dump();
    EXPECT_EQ(stale["mayHaveSubmitted"], true);
    EXPECT_TRUE(fixture.host->wait_for(cancel_request, 1)) << "the host hears that the old operation ended";
}

TEST(PrintHandoff, an_operation_expires_after_its_lifetime_and_the_host_is_told_once)
{
    PrintHandoffApp fixture;
    auto const generation = fixture.begin(operation_a);
    fixture.clock->advance(180s);
    // Waiting before any further command shows that the operation is retired by the passing of
    // time and not by a page call noticing it.
    ASSERT_TRUE(fixture.host->wait_for(cancel_request, 1)) << "the expiry task retires the operation";
    auto status = answer_json(fixture.call("native_ios_print_status", fixture.step_args(operation_a, generation)));
    // Status answers an expired operation with an error code, while cancel answers with its final
    // phase.
    EXPECT_EQ(status["code"], "expired") << status.dump();
    EXPECT_EQ(phase_after_cancel(fixture, operation_a, generation), "expired");
    ASSERT_TRUE(fixture.idle());
    EXPECT_EQ(fixture.host->count_of(cancel_request), 1u);
}

TEST(PrintHandoff, a_late_answer_after_the_twelve_second_wait_reaches_the_drain_once_and_ends_the_operation)
{
    PrintHandoffApp fixture;
    auto const generation = fixture.begin(operation_a);
    auto pending = held_status_call(fixture, generation);
    // Ends the wait for this one host call but not the operation, which still has 168 s of its 180
    // s.
    fixture.clock->advance(12s);
    auto expired = answer_json(pending.get());
    EXPECT_EQ(expired["code"], "expired") << expired.dump();
    // Only a begin and a status were sent, so no job can exist yet as far as the broker knows.
    EXPECT_EQ(expired["mayHaveSubmitted"], false);
    EXPECT_EQ(fixture.host->count_of(cancel_request), 0u) << "the operation itself lives on";

    auto const key = key_json(operation_a, generation);
    // The page already has its answer, so this one can only reach the drain. Its key matches and
    // its flag is true, so it still changes the record: the operation ends as unknown.
    fixture.host->release(R"({"version":1,"key":)" + key + R"(,"phase":"presenting","mayHaveSubmitted":true})");
    ASSERT_TRUE(fixture.host->wait_for(cancel_request, 1)) << "the drain retires the operation";
    ASSERT_TRUE(fixture.idle());
    EXPECT_EQ(fixture.host->count_of(cancel_request), 1u);
    auto after = answer_json(fixture.call("native_ios_print_cancel", fixture.step_args(operation_a, generation)));
    EXPECT_EQ(after["phase"], "unknown") << "the late answer said a job may exist: " << after.dump();
    EXPECT_EQ(after["mayHaveSubmitted"], true);
}

TEST(PrintHandoff, an_error_after_present_tells_the_page_that_a_job_may_have_been_submitted)
{
    PrintHandoffApp fixture;
    auto const generation = fixture.begin(operation_a);
    // A ticket is handed out by the status that follows a prepare, so these calls must come in
    // this order before a present can succeed.
    fixture.call("native_ios_print_prepare", fixture.step_args(operation_a, generation, content_arg(small_pdf())));
    auto const ticket = answer_json(fixture.call("native_ios_print_status", fixture.step_args(operation_a, generation)))["ticket"]
                            .get<std::string>();
    fixture.call("native_ios_print_present", fixture.step_args(operation_a, generation, R"(,"ticket":")" + ticket + "\""));

    // The answer carries no key and no phase, so nothing in it can be tied to the operation.
    fixture.host->respond_with([](core::print_ios::PrintHostRequest const&) { return ScriptedPrintHost::Step::now(R"({"version":1})"); });
    auto refused = answer_json(fixture.call("native_ios_print_status", fixture.step_args(operation_a, generation)));
    EXPECT_EQ(refused["code"], "invalidResponse") << refused.dump();
    // The flag comes from the operation's own record of the present, since the host's answer says
    // nothing about it.
    EXPECT_EQ(refused["mayHaveSubmitted"], true);
    // The ticket was used up by the first present, so sending it again is refused, and the refusal
    // still warns of the possible job.
    auto again = answer_json(fixture.call("native_ios_print_present", fixture.step_args(operation_a, generation, R"(,"ticket":")" + ticket + "\"")));
    EXPECT_EQ(again["code"], "invalidRequest") << again.dump();
    EXPECT_EQ(again["mayHaveSubmitted"], true);
}

TEST(PrintHandoff, a_cancel_ends_the_operation_as_cancelled_even_when_its_deadline_then_passes)
{
    PrintHandoffApp fixture;
    auto const generation = fixture.begin(operation_a);
    EXPECT_EQ(phase_after_cancel(fixture, operation_a, generation), "cancelled");
    // The deadline passes on an operation that has already ended; neither the phase nor the number
    // of cancels may change.
    fixture.clock->advance(180s);
    ASSERT_TRUE(fixture.idle());
    EXPECT_EQ(phase_after_cancel(fixture, operation_a, generation), "cancelled");
    EXPECT_EQ(fixture.host->count_of(cancel_request), 1u);
}

TEST(PrintHandoff, prepare_refuses_a_document_that_is_no_well_formed_pdf_in_strict_base64)
{
    std::string const pdf = small_pdf();
    std::string const valid = base64_of(pdf);
    // In the padding case B has the value 1, binary 000001, and the last two bits before a single
    // = must be zero. In the distance case 1,020 spaces put the start of the 5-byte %%EOF at least
    // 1,025 bytes before the end. The missing-padding case needs a small_pdf whose length is not a
    // multiple of three, or there is nothing to cut off.
    struct Case {
        std::string name;
        std::string base64;
    } const cases[] = {
        { "empty", "" },
        { "line break", valid.substr(0, 8) + "\\n" + valid.substr(8) }, // a JSON escape: the text holds a real LF
        { "not a pdf", base64_of("%PDX-1.4\n%%EOF") },
        { "text after the end marker", base64_of(pdf + "x") },
        { "end marker too far from the end", base64_of(pdf + std::string(1020, ' ')) },
        { "missing padding", valid.substr(0, valid.find('=')) },
        { "padding bits that are not zero", base64_of(pdf).substr(0, valid.size() - 2) + "B=" },
    };
    for (auto const& c : cases) {
        // A new application per case, because a second begin on the same one would be refused as
        // busy while the first operation lives.
        PrintHandoffApp fixture;
        auto const generation = fixture.begin(operation_a);
        auto refused = answer_json(fixture.call("native_ios_print_prepare",
            fixture.step_args(operation_a, generation, R"(,"contentBase64":")" + c.base64 + "\"")));
        EXPECT_EQ(refused["code"], "invalidRequest") << c.name << ": " << refused.dump();
        // The refusal must come before the host hears of the document at all.
        EXPECT_EQ(fixture.host->count_of(prepare_request), 0u) << c.name;
    }
    PrintHandoffApp fixture;
    auto const generation = fixture.begin(operation_a);
    auto trailing = answer_json(fixture.call("native_ios_print_prepare",
        fixture.step_args(operation_a, generation, content_arg(pdf + " \t\r\n\f"))));
    EXPECT_EQ(trailing["phase"], "preparing") << "white space after the end marker is allowed: " << trailing.dump();
}

TEST(PrintHandoff, a_status_report_of_another_document_or_a_lower_phase_is_refused)
{
    PrintHandoffApp fixture;
    auto const generation = fixture.begin(operation_a);
    fixture.call("native_ios_print_prepare", fixture.step_args(operation_a, generation, content_arg(small_pdf())));
    auto const key = key_json(operation_a, generation);
    // After the prepare, reserved would be a step back, the second report describes a 5-byte
    // document with another digest, and the third has an unsupported version. They run against one
    // operation, so a refused report must also leave it alive for the next status.
    for (std::string const report : {
             R"({"version":1,"key":)" + key + R"(,"phase":"reserved","mayHaveSubmitted":false})",
             R"({"version":1,"key":)" + key
                 + R"(,"phase":"prepared","metadata":{"byteLength":5,"sha256":"00000000000000000000000000000000000000000000000000000000000000aa","pageCount":1},"mayHaveSubmitted":false})",
             R"({"version":2,"key":)" + key + R"(,"phase":"prepared","mayHaveSubmitted":false})",
         }) {
        // Captures the report by value, because the responder stays installed after the loop
        // variable is gone.
        fixture.host->respond_with([report](core::print_ios::PrintHostRequest const&) { return ScriptedPrintHost::Step::now(report); });
        auto refused = answer_json(fixture.call("native_ios_print_status", fixture.step_args(operation_a, generation)));
        EXPECT_EQ(refused["code"], "invalidResponse") << report << " -> " << refused.dump();
    }
}

TEST(PrintHandoff, prepare_takes_a_document_of_exactly_the_largest_size_and_refuses_a_longer_text_unread)
{
    // 33,554,432 bytes is 32 MiB. The header replaces 9 spaces and the end marker 6, each by text
    // of the same length, so the size stays exact.
    std::string largest(33554432, ' ');
    largest.replace(0, 9, "%PDF-1.7\n");
    largest.replace(largest.size() - 6, 6, "%%EOF\n");
    auto const base64 = base64_of(largest);
    // 33,554,432 bytes make 11,184,811 groups of three, the last one short by a byte, and 4
    // characters for each group give 44,739,244.
    ASSERT_EQ(base64.size(), 44739244u);

    PrintHandoffApp fixture;
    auto const generation = fixture.begin(operation_a);
    // One character beyond the longest text accepted. The refusal leaves the operation as it was,
    // so the same one can take the valid document next.
    auto too_long = answer_json(fixture.call("native_ios_print_prepare",
        fixture.step_args(operation_a, generation, R"(,"contentBase64":")" + base64 + "A\"")));
    EXPECT_EQ(too_long["code"], "invalidRequest");
    auto taken = answer_json(fixture.call("native_ios_print_prepare",
        fixture.step_args(operation_a, generation, R"(,"contentBase64":")" + base64 + "\"")));
    EXPECT_EQ(taken["phase"], "preparing") << taken.dump().substr(0, 200);
}

TEST(PrintHandoff, a_begin_answer_that_does_not_echo_the_request_fails_and_tells_the_host_only_a_recorded_key)
{
    using Answer = std::function<nlohmann::json(core::print_ios::PrintBeginRequest const&)>;
    // A correct answer repeats the version, the key and the deadline of the request; a case then
    // spoils a single field of it.
    auto const reservation = [](core::print_ios::PrintBeginRequest const& begin) {
        return nlohmann::json { { "version", 1 }, { "key", nlohmann::json::parse(key_json(begin.operation_id, begin.generation)) },
            { "deadlineMonotonicNanoseconds", begin.deadline_monotonic_nanoseconds } };
    };
    // The field cancels says how many Cancel requests the host should get. It is 1 where version
    // and key are right and something else is wrong, and 0 where the version or the key itself is
    // not, since then the host has confirmed no reservation under this key.
    struct Case {
        char const* name;
        Answer answer;
        std::size_t cancels;
    } const cases[] = {
        { "another deadline",
            [&](auto const& begin) {
                auto out = reservation(begin);
                // The deadline travels as text, so this appends a digit and makes the number ten
                // times as large.
                out["deadlineMonotonicNanoseconds"] = begin.deadline_monotonic_nanoseconds + "0";
                return out;
            },
            1 },
        { "another operation id",
            [&](auto const& begin) {
                auto out = reservation(begin);
                out["key"]["operationID"] = operation_b;
                return out;
            },
            0 },
        { "version 2",
            [&](auto const& begin) {
                auto out = reservation(begin);
                out["version"] = 2;
                return out;
            },
            0 },
        { "a key the record does not know",
            [&](auto const& begin) {
                auto out = reservation(begin);
                out["extra"] = true;
                return out;
            },
            1 },
    };
    for (auto const& c : cases) {
        PrintHandoffApp fixture;
        fixture.host->respond_with([&c](core::print_ios::PrintHostRequest const& request) {
            // Only the begin is spoiled; a Cancel that may follow still gets a proper answer, so
            // its drain can finish.
            if (auto const* begin = std::get_if<core::print_ios::PrintBeginRequest>(&request))
                return ScriptedPrintHost::Step::now(c.answer(*begin).dump());
            return good_answer(request);
        });
        auto refused = answer_json(fixture.call("native_ios_print_begin", R"({"version":1,"operationId":")" + std::string(operation_a) + "\"}"));
        EXPECT_EQ(refused, (nlohmann::json { { "code", "invalidResponse" }, { "message", "无法验证系统打印回执，请核对打印状态" }, { "mayHaveSubmitted", false } }))
            << c.name;
        // The failed operation stays in the broker's slot, where its phase can still be read.
        EXPECT_EQ(current_phase(fixture), core::print_ios::PrintPhase::failed) << c.name;
        if (c.cancels > 0) {
            ASSERT_TRUE(fixture.host->wait_for(cancel_request, c.cancels)) << c.name;
        }
        // For the cases that expect no Cancel this wait is the real test: one sent by mistake
        // would have arrived by now.
        ASSERT_TRUE(fixture.idle());
        EXPECT_EQ(fixture.host->count_of(cancel_request), c.cancels) << c.name;
    }
}

TEST(PrintHandoff, a_begin_while_a_host_call_is_in_flight_is_busy_and_changes_nothing)
{
    PrintHandoffApp fixture;
    auto const generation = fixture.begin(operation_a);
    auto pending = held_status_call(fixture, generation);
    // The operation ends; its status call is still with the host.
    EXPECT_EQ(phase_after_cancel(fixture, operation_a, generation), "cancelled");
    // Ending the operation also ends the page's wait, although the host has not answered the
    // status call.
    EXPECT_EQ(answer_json(pending.get())["code"], "cancelled");

    // The ended operation no longer blocks by its phase but by its host call: until that returns,
    // the slot is not given to another operation.
    EXPECT_EQ(answer_json(fixture.call("native_ios_print_begin", R"({"version":1,"operationId":")" + std::string(operation_b) + "\"}")),
        (nlohmann::json { { "code", "busy" }, { "message", "原打印操作仍在处理中，请稍后核对状态" }, { "mayHaveSubmitted", false } }));
    EXPECT_EQ(phase_after_cancel(fixture, operation_a, generation), "cancelled") << "the ended operation is still the broker's";

    // The late answer lets the drain finish. It reports no possible job, so the cancelled phase
    // has no reason to change.
    fixture.host->release(R"({"version":1,"key":)" + key_json(operation_a, generation) + R"(,"phase":"reserved","mayHaveSubmitted":false})");
    ASSERT_TRUE(fixture.idle());
    EXPECT_NE(fixture.begin(operation_b), "") << "once the call is back a begin goes through";
}

TEST(PrintHandoff, a_present_that_fails_once_the_ticket_is_checked_ends_the_operation_as_unknown)
{
    // A well-formed ticket that differs from the one GoodHost hands out, so the refusal is about
    // the value and not the form.
    std::string const other_ticket = "2c3d4e5f-6a7b-4c8d-9e0f-1a2b3c4d5e6f";
    // The wrong-ticket case leaves present empty because the host must never be asked; calling an
    // empty std::function would throw.
    struct Case {
        char const* name;
        bool right_ticket;
        std::function<ScriptedPrintHost::Step(core::print_ios::PrintPresentRequest const&)> present;
        char const* code;
        bool may_have_submitted;
    } const cases[] = {
        { "another ticket", false, {}, "invalidRequest", false },
        { "not accepted", true,
            [](auto const& present) {
                return ScriptedPrintHost::Step::now(R"({"version":1,"key":)" + key_json(present.key) + R"(,"accepted":false})");
            },
            "invalidResponse", true },
        { "no answer within the wait", true, [](auto const&) { return ScriptedPrintHost::Step::held(); }, "expired", true },
    };
    for (auto const& c : cases) {
        PrintHandoffApp fixture;
        auto const generation = fixture.begin(operation_a);
        fixture.call("native_ios_print_prepare", fixture.step_args(operation_a, generation, content_arg(small_pdf())));
        auto const ticket = answer_json(fixture.call("native_ios_print_status", fixture.step_args(operation_a, generation)))["ticket"]
                                .get<std::string>();
        fixture.host->respond_with([&c](core::print_ios::PrintHostRequest const& request) {
            if (auto const* present = std::get_if<core::print_ios::PrintPresentRequest>(&request))
                return c.present(*present);
            return good_answer(request);
        });
        auto const ticket_arg = R"(,"ticket":")" + (c.right_ticket ? ticket : other_ticket) + "\"";
        auto pending = fixture.call_async("native_ios_print_present", fixture.step_args(operation_a, generation, ticket_arg));
        // Compared as a string_view, since == on two char pointers would compare addresses.
        if (std::string_view(c.code) == "expired") {
            // The host must hold the request before the clock moves, or the 12 s could pass before
            // the wait has started.
            ASSERT_TRUE(fixture.host->wait_for_held()) << c.name;
            fixture.clock->advance(12s);
        }
        auto failed = answer_json(pending.get());
        EXPECT_EQ(failed["code"], c.code) << c.name << ": " << failed.dump();
        EXPECT_EQ(failed["mayHaveSubmitted"], c.may_have_submitted) << c.name;
        // True for the wrong ticket too, even though that error itself reports no possible job:
        // after a failed present the operation cannot be taken up again.
        EXPECT_EQ(phase_after_cancel(fixture, operation_a, generation), "unknown") << c.name;
        fixture.host->release("{}"); // the call that never answered in time
    }
}

TEST(PrintHandoff, a_reported_cancelled_expired_or_failed_phase_becomes_unknown_when_a_job_may_have_been_submitted)
{
    // A true flag turns cancelled, expired and failed into unknown, since those words would tell
    // the user that nothing was printed. The system's own report of a cancel keeps its name even
    // with the flag set, and a plain cancelled stays when the flag is false.
    struct Case {
        char const* reported;
        bool may_have_submitted;
        char const* phase;
    } const cases[] = {
        { "cancelled", true, "unknown" },
        { "expired", true, "unknown" },
        { "failed", true, "unknown" },
        { "cancelled", false, "cancelled" },
        { "systemReportedCancelled", true, "systemReportedCancelled" },
    };
    for (auto const& c : cases) {
        PrintHandoffApp fixture;
        auto const generation = fixture.begin(operation_a);
        fixture.call("native_ios_print_prepare", fixture.step_args(operation_a, generation, content_arg(small_pdf())));
        // The key text is parsed first so that it is nested as an object and not as a quoted
        // string.
        nlohmann::json const report { { "version", 1 }, { "key", nlohmann::json::parse(key_json(operation_a, generation)) },
            { "phase", c.reported }, { "mayHaveSubmitted", c.may_have_submitted } };
        fixture.host->respond_with([&report](core::print_ios::PrintHostRequest const& request) {
            if (std::holds_alternative<core::print_ios::PrintStatusRequest>(request))
                return ScriptedPrintHost::Step::now(report.dump());
            return good_answer(request);
        });
        auto status = answer_json(fixture.call("native_ios_print_status", fixture.step_args(operation_a, generation)));
        EXPECT_EQ(status["phase"], c.phase) << report.dump() << " -> " << status.dump();
        EXPECT_EQ(status["mayHaveSubmitted"], c.may_have_submitted) << report.dump();
        // These phases are terminal, so no time remains although the clock never moved.
        EXPECT_EQ(status["remainingMs"], 0) << report.dump();
    }
}

TEST(PrintHandoff, a_cancel_owed_while_another_operations_drain_runs_goes_to_the_host_once_after_it)
{
    PrintHandoffApp fixture;
    hold_requests<core::print_ios::PrintCancelRequest>(fixture);
    auto const first = fixture.begin(operation_a);
    EXPECT_EQ(phase_after_cancel(fixture, operation_a, first), "cancelled");
    ASSERT_TRUE(fixture.host->wait_for_held());
    // A held Cancel does not stop a new begin, unlike a held status call, which keeps the broker
    // busy. That is how two operations can owe a Cancel at the same time.
    auto const second = fixture.begin(operation_b);
    EXPECT_EQ(phase_after_cancel(fixture, operation_b, second), "cancelled");
    // With the runtime idle, the second Cancel is known to be waiting its turn and not merely
    // slow.
    ASSERT_TRUE(fixture.idle());
    EXPECT_EQ(fixture.host->count_of(cancel_request), 1u) << "one retire drain at a time";

    fixture.host->release(R"({"version":1,"key":)" + key_json(operation_a, first) + R"(,"mayHaveSubmitted":false})");
    ASSERT_TRUE(fixture.host->wait_for(cancel_request, 2)) << "the owed Cancel follows once the first lets go";
    // Taken by value, because requests() returns a temporary copy of the list. The key must be the
    // second operation's, which shows that the owed Cancel was kept and not replaced by a repeat
    // of the first.
    auto const cancel = std::get<core::print_ios::PrintCancelRequest>(fixture.host->requests().back());
    EXPECT_EQ(core::mobile_wait::canonical_text(cancel.key.operation_id), operation_b);
    EXPECT_EQ(core::mobile_wait::canonical_text(cancel.key.generation), second);
    // The responder still holds cancels, so this one needs its own release before the runtime can
    // finish.
    ASSERT_TRUE(fixture.host->wait_for_held());
    fixture.host->release(R"({"version":1,"key":)" + key_json(operation_b, second) + R"(,"mayHaveSubmitted":false})");
    ASSERT_TRUE(fixture.idle());
    EXPECT_EQ(fixture.host->count_of(cancel_request), 2u);
}
