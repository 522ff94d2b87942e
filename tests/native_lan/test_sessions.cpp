// Discovery and scan sessions installed through the test seam, driven by a scripted
// party and a fake clock. The scopes' retirement waits run on an executor of the
// test's own, which the test runs until every wait has ended, so no check depends on
// how long a thread takes.

#include "apps/teacher/dispatcher.hpp"
#include "codec/base64.hpp"
#include "codec/sha256.hpp"
#include "core/native_lan/testing/lan_seam.hpp"
#include "core/native_mobile_wait/uuid.hpp"
#include "framework/testing/test_app.hpp"

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace {

using namespace core;
using namespace core::mobile_wait;
using namespace core::lan;
using namespace core::lan::testing;
using namespace std::chrono_literals;
using framework::testing::outcome_of;
using framework::testing::TestApp;

// The argument object for the calls that take only the pair of ids, such as cancel and status.
std::string ids_json(std::string_view operation_id, std::string_view generation)
{
    return "{\"operationId\":\"" + std::string(operation_id) + "\",\"generation\":\"" + std::string(generation) + "\"}";
}

// The exact text of a scan status answer. Status and job flag are separate arguments because they
// vary independently: a completed scan, for instance, can carry either flag.
std::string receipt(std::string_view operation_id, std::string_view generation, std::string_view status, bool job)
{
    return "{\"operationId\":\"" + std::string(operation_id) + "\",\"generation\":\"" + std::string(generation)
        + "\",\"status\":\"" + std::string(status) + "\",\"jobMayHaveStarted\":" + (job ? "true" : "false") + "}";
}

std::string scan_error(std::string_view code, bool job)
{
    return "error:{\"code\":\"" + std::string(code) + "\",\"jobMayHaveStarted\":" + (job ? "true" : "false") + "}";
}

// What the Android party would answer to a cancel step.
std::string cancel_result(ScopeReceiptKey const& key, bool job)
{
    // The answer repeats the key and ticket of the pending operation. One whose ticket differs
    // from the pending one is ignored, as the invalid-result test shows. The wire key is spelled
    // operationID here, unlike operationId in the page's arguments.
    nlohmann::json out {
        { "version", 1 },
        { "key", { { "operationID", key.operation_id }, { "generation", key.generation } } },
        { "ticket", key.ticket },
        { "stage", "cancel" },
        { "jobMayHaveStarted", job },
        { "result", "ok" },
        { "payload", { { "cancelled", true } } },
    };
    return out.dump();
}

// Shares one fake clock, one scripted party and one executor between the app's brokers and the
// test. Commands act at once on the test's thread, while the waits they start stay queued until
// run_waits runs them.
class Sessions : public ::testing::Test {
protected:
    // Declared before the app so that it is destroyed after it, since the brokers' scopes hold an
    // executor that belongs to this context.
    asio::io_context waits;
    // Must stand before the app: builder() runs while the app member is being initialised and
    // hands this clock to the scan broker.
    std::shared_ptr<platform::FakeMonotonicClock> clock = std::make_shared<platform::FakeMonotonicClock>();
    std::shared_ptr<ScriptedScopeParty> party = std::make_shared<ScriptedScopeParty>();
    TestApp app { builder(), {} };
    // References into the app's managed state, so the tests and the dispatched commands work on
    // the same brokers.
    NativeLanBroker& lan = *app.app().state<NativeLanBroker>();
    NativeScanBroker& scan = **app.app().state<std::shared_ptr<NativeScanBroker>>();

    // Manages just the two brokers and routes calls to the teacher dispatcher, so a test reaches a
    // command by the same lookup as the program does.
    framework::AppBuilder builder()
    {
        framework::AppBuilder out;
        out.manage<NativeLanBroker>();
        out.manage<std::shared_ptr<NativeScanBroker>>(std::make_shared<NativeScanBroker>(clock));
        out.invoke_handler([](framework::Invoke call) { return teacher::invoke_dispatcher(std::move(call)); });
        return out;
    }

    // Runs before the test body, so no session is installed while a scope still has its default
    // party, clock or executor.
    void SetUp() override
    {
        // The casts give both pointers the base type, without which the braced list would have no
        // single element type.
        for (ScopeHost* scope : { static_cast<ScopeHost*>(lan.android_scope.get()), static_cast<ScopeHost*>(lan.ios_scope.get()) }) {
            scope->party = party;
            scope->services.clock = clock;
            scope->services.timings.tick = 1ms;
            // Waits posted here do not start until run_waits is called, which lets a test look at
            // the state between a cancel and the party's answer.
            scope->services.executor = waits.get_executor();
        }
    }

    // Draws a new ticket on every call, so two keys for the same ids do not match. A test whose
    // answer must be accepted keeps one key and uses it both for the pending operation and for the
    // answer.
    ScopeReceiptKey key(std::string const& operation_id, std::string const& generation)
    {
        return ScopeReceiptKey { operation_id, generation, draw_v4_uuid_text(), WireStage::cancel };
    }

    std::string invoke(std::string const& command, std::string const& args)
    {
        return outcome_of(app.invoke(command, args));
    }

    // Installs an always live session whose own deadline and broker deadline are both 60 s ahead,
    // for tests in which time plays no part.
    std::shared_ptr<ScanSession> install_scan(std::string const& operation_id, std::string const& generation,
        ScanPhase phase, std::shared_ptr<DiscoverySession> discovery = nullptr, std::optional<ScanResult> result = {})
    {
        auto const far = clock->now().plus(60s);
        return install_scan_session(scan,
            ScanSessionSetup { operation_id, generation, far, far, LivenessCallback::always_true(), phase,
                std::move(result), std::move(discovery) });
    }

    // Runs the retirement waits started so far until all have ended, while
    // `party_steps` play the party on this thread.
    void run_waits(std::function<void()> const& party_steps)
    {
        // The context's run returns as soon as it has no work left, so the cancel or release that
        // starts the waits must come before this call.
        std::thread runner([this] { waits.run(); });
        party_steps();
        // A failed ASSERT only leaves the lambda or helper it stands in. The party's answer would
        // then be missing and, with the clock standing still, the wait might not end, so the
        // context is stopped to let join return.
        if (::testing::Test::HasFatalFailure())
            waits.stop();
        runner.join();
        // A context that ran out of work counts as stopped, and a later run would return at once.
        // The restart lets a test call run_waits again.
        waits.restart();
    }

    // The party answers the oldest stop it holds.
    void answer_stop(std::string const& result)
    {
        // Blocks until the stop has reached the party, because the wait that sends it runs on the
        // other thread. Releasing earlier would find nothing to answer.
        ASSERT_TRUE(party->host->wait_for_held(1));
        ASSERT_TRUE(party->host->release(result));
    }
};

// A session owns its scopes. Retiring them must happen once and must not close the broker's
// long-lived scopes, from which the next session gets its own.
TEST_F(Sessions, lan_cancel_retires_a_session_once_and_leaves_the_broker_scopes_serving_the_next)
{
    auto const operation_id = draw_v4_uuid_text();
    auto const generation = draw_v4_uuid_text();
    auto session = install_discovery_session(lan, operation_id, generation);
    // The last number, 7, identifies the request. The party records it when told to stop that
    // operation, which is how the test sees that the stop was sent.
    ASSERT_TRUE(add_pending_scope_operation(*session->scopes().android, 0, key(operation_id, generation), 7,
        waits.get_executor()));

    // Cancel answers true only for the call that finds the session. The closing flags are already
    // set when it returns, before any wait has run.
    EXPECT_EQ(invoke("native_lan_cancel", ids_json(operation_id, generation)), "true");
    EXPECT_TRUE(session->scopes().closing.load());
    EXPECT_TRUE(session->scopes().android->is_closing());
    EXPECT_TRUE(session->scopes().ios->is_closing());
    EXPECT_EQ(invoke("native_lan_cancel", ids_json(operation_id, generation)), "false");
    session.reset(); // the last release retires again, which does nothing
    run_waits([&] { answer_stop(cancel_result(key(operation_id, generation), false)); });
    // A single 7 shows that neither the second cancel nor the release sent another stop.
    EXPECT_EQ(party->host->requests(), std::vector<std::uint64_t> { 7 });

    // The broker's own scopes were never retired: the next session works as the first.
    auto const next_id = draw_v4_uuid_text();
    auto next = install_discovery_session(lan, next_id, generation);
    ASSERT_TRUE(add_pending_scope_operation(*next->scopes().ios, 0, key(next_id, generation), 8,
        waits.get_executor()));
    // The old pair finds nothing although a session with the same generation is now installed, so
    // both ids have to match.
    EXPECT_EQ(invoke("native_lan_cancel", ids_json(operation_id, generation)), "false");
    EXPECT_EQ(invoke("native_lan_cancel", ids_json(next_id, generation)), "true");
    run_waits([&] { answer_stop(cancel_result(key(next_id, generation), false)); });
    EXPECT_EQ(party->host->requests(), (std::vector<std::uint64_t> { 7, 8 }));
}

// Dropping the last reference is enough to retire the scopes, with no cancel command involved.
TEST_F(Sessions, a_released_discovery_session_retires_its_scopes)
{
    auto const operation_id = draw_v4_uuid_text();
    // Built by hand and not installed in the broker, so the test holds the only reference.
    auto session = std::make_shared<DiscoverySession>(operation_id, operation_id);
    session->scopes().android = new_android_scope_state(*lan.android_scope);
    ASSERT_TRUE(add_pending_scope_operation(*session->scopes().android, 1, key(operation_id, operation_id), 3,
        waits.get_executor()));
    // The destructor starts the retirement wait here. It queues on the test's executor and sends
    // its stop when run_waits runs.
    session.reset();
    run_waits([&] { answer_stop(cancel_result(key(operation_id, operation_id), false)); });
    EXPECT_EQ(party->host->requests(), std::vector<std::uint64_t> { 3 });
}

// An Android scope can hold one pending operation of each of two kinds, 0 and 1. The session's
// retirement must stop both of them and the iOS one.
TEST_F(Sessions, both_kinds_pending_on_an_android_scope_and_the_ios_operation_are_all_told_to_stop)
{
    auto const operation_id = draw_v4_uuid_text();
    auto session = install_discovery_session(lan, operation_id, operation_id);
    auto const expected = key(operation_id, operation_id);
    ASSERT_TRUE(add_pending_scope_operation(*session->scopes().android, 0, expected, 1, waits.get_executor()));
    ASSERT_TRUE(add_pending_scope_operation(*session->scopes().android, 1, expected, 2, waits.get_executor()));
    ASSERT_TRUE(add_pending_scope_operation(*session->scopes().ios, 0, expected, 3, waits.get_executor()));
    // Kind 1 is already taken by request 2, so request 4 is refused and must not appear among the
    // stops.
    EXPECT_FALSE(add_pending_scope_operation(*session->scopes().android, 1, expected, 4, waits.get_executor()));
    EXPECT_EQ(invoke("native_lan_cancel", ids_json(operation_id, operation_id)), "true");
    // Once a scope is closing it takes no new operation. Otherwise request 5 would be added after
    // the stops were sent and nobody would end it.
    EXPECT_FALSE(add_pending_scope_operation(*session->scopes().ios, 0, expected, 5, waits.get_executor()));
    run_waits([&] {
        // Waits for all three stops to be held at once, which shows that none of them needs
        // another's answer first.
        ASSERT_TRUE(party->host->wait_for_held(3));
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(party->host->release(cancel_result(expected, false)));
    });
    auto requests = party->host->requests();
    // The three waits are independent, so the order in which their stops arrive is not fixed.
    std::ranges::sort(requests);
    EXPECT_EQ(requests, (std::vector<std::uint64_t> { 1, 2, 3 }));
}

// Whichever deadline comes first ends the session. Both cases put the earlier one at 10 s and the
// later at 20 s, so the expected times are the same.
TEST_F(Sessions, a_scan_session_expires_at_the_earlier_of_its_own_and_the_brokers_deadline_and_keeps_its_status)
{
    struct Case {
        char const* name;
        std::chrono::seconds session_in;
        std::chrono::seconds broker_in;
    } const cases[] = {
        { "the broker's deadline first", 20s, 10s },
        { "the session's own deadline first", 10s, 20s },
    };
    for (auto const& c : cases) {
        auto const operation_id = draw_v4_uuid_text();
        auto const generation = draw_v4_uuid_text();
        // The deadlines are taken from the clock's present time, because the first case has
        // already moved it by 10 s.
        install_scan_session(scan,
            ScanSessionSetup { operation_id, generation, clock->now().plus(c.session_in), clock->now().plus(c.broker_in),
                LivenessCallback::always_true(), ScanPhase::posting });
        auto const args = ids_json(operation_id, generation);

        // One nanosecond before the deadline the session is still posting, and at exactly 10 s it
        // has expired. As no job may have started, its final status is cancelled.
        clock->advance(10s - 1ns);
        EXPECT_EQ(invoke("native_scan_status", args), receipt(operation_id, generation, "posting", false)) << c.name;
        clock->advance(1ns);
        EXPECT_EQ(invoke("native_scan_status", args), receipt(operation_id, generation, "cancelled", false)) << c.name;
        // The status call itself retired the session, and the next one is answered from the
        // broker's list of recent statuses.
        EXPECT_FALSE(scan.state().lock().value()->current) << c.name;
        EXPECT_EQ(invoke("native_scan_status", args), receipt(operation_id, generation, "cancelled", false)) << c.name;
    }
}

// A step waiting on the channel must learn that its session is gone. Retiring drops the sender,
// which the receiver sees as closed.
TEST_F(Sessions, retiring_a_scan_session_closes_the_channel_of_its_step_in_hand)
{
    struct Case {
        char const* name;
        std::function<void(std::string const& args)> retire;
    } const cases[] = {
        { "a cancel", [&](std::string const& args) { invoke("native_scan_cancel", args); } },
        { "its deadline", [&](std::string const& args) {
             // Moving the clock alone retires nothing. The expiry is noticed by the next command
             // that looks at the session, here the status call.
             clock->advance(60s);
             invoke("native_scan_status", args);
         } },
    };
    for (auto const& c : cases) {
        auto const operation_id = draw_v4_uuid_text();
        auto [sender, receiver] = framework::oneshot::channel<ScopeDelivery>();
        auto const far = clock->now().plus(60s);
        install_scan_session(scan,
            ScanSessionSetup { operation_id, operation_id, far, far, LivenessCallback::always_true(), ScanPhase::posting, {}, {},
                std::move(sender) });
        auto const args = ids_json(operation_id, operation_id);
        // A look at a live session must leave the sender in place: Empty means that nothing was
        // sent but the channel is still open.
        invoke("native_scan_status", args);
        EXPECT_TRUE(std::holds_alternative<framework::oneshot::Empty>(receiver.try_receive())) << c.name;
        c.retire(args);
        EXPECT_TRUE(std::holds_alternative<framework::oneshot::Closed>(receiver.try_receive())) << c.name;
    }
}

// Besides its deadlines, a session depends on a liveness callback. When that answers false, the
// next command retires the session.
TEST_F(Sessions, a_session_its_party_let_go_of_is_retired_on_the_next_look)
{
    auto const operation_id = draw_v4_uuid_text();
    auto const far = clock->now().plus(60s);
    auto held = std::make_shared<std::atomic<bool>>(true);
    auto session = install_scan_session(scan,
        ScanSessionSetup { operation_id, operation_id, far, far, LivenessCallback([held] { return held->load(); }),
            ScanPhase::reading });
    // With this flag set the final status has to be unknown. Calling the scan cancelled would
    // claim that no page is being scanned.
    session->job_may_have_started->store(true);
    held->store(false);
    EXPECT_EQ(invoke("native_scan_cancel", ids_json(operation_id, operation_id)),
        receipt(operation_id, operation_id, "unknown", true));
}

// The list of retired statuses holds 128 entries, so the 129th pushes out the first.
TEST_F(Sessions, the_oldest_of_129_retired_statuses_is_forgotten)
{
    std::vector<std::string> retired;
    for (int i = 0; i < 129; ++i) {
        retired.push_back(draw_v4_uuid_text());
        install_scan(retired.back(), retired.back(), ScanPhase::prepared);
        ASSERT_EQ(invoke("native_scan_cancel", ids_json(retired.back(), retired.back())),
            receipt(retired.back(), retired.back(), "cancelled", false));
    }
    EXPECT_EQ(scan.state().lock().value()->recent.size(), 128u);
    // A forgotten pair gets the same answer as one never seen: unknown, with the job flag true.
    // The second pair is now the oldest entry and must still be remembered.
    EXPECT_EQ(invoke("native_scan_status", ids_json(retired[0], retired[0])), receipt(retired[0], retired[0], "unknown", true));
    EXPECT_EQ(invoke("native_scan_status", ids_json(retired[1], retired[1])), receipt(retired[1], retired[1], "cancelled", false));
}

// The list may hold two entries for one pair of ids, and the later one has to win.
TEST_F(Sessions, the_newest_status_of_a_pair_answers_when_it_was_retired_twice)
{
    auto const operation_id = draw_v4_uuid_text();
    auto first = install_scan(operation_id, operation_id, ScanPhase::completed);
    // Cancelling a completed scan keeps its status as completed, while cancelling one that is
    // still posting gives cancelled.
    ASSERT_EQ(invoke("native_scan_cancel", ids_json(operation_id, operation_id)), receipt(operation_id, operation_id, "completed", false));
    install_scan(operation_id, operation_id, ScanPhase::posting);
    ASSERT_EQ(invoke("native_scan_cancel", ids_json(operation_id, operation_id)), receipt(operation_id, operation_id, "cancelled", false));
    EXPECT_EQ(invoke("native_scan_status", ids_json(operation_id, operation_id)), receipt(operation_id, operation_id, "cancelled", false));
    // A flag set after retirement is still seen through the shared flag of the entry.
    first->job_may_have_started->store(true);
    // The raised flag belongs to the first session and its older entry. The newer entry has its
    // own flag, so the answer stays cancelled with false.
    EXPECT_EQ(invoke("native_scan_status", ids_json(operation_id, operation_id)), receipt(operation_id, operation_id, "cancelled", false));
}

// Handing out a result also ends the session, so the page can fetch an image once only.
TEST_F(Sessions, a_result_is_read_once_with_its_exact_bytes)
{
    auto const operation_id = draw_v4_uuid_text();
    auto const generation = draw_v4_uuid_text();
    auto const ticket = draw_v4_uuid_text();
    // Eight bytes make two full groups of three and a rest of two, so the base64 text must end in
    // a single padding sign.
    std::vector<std::uint8_t> const jpeg { 0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0xFF, 0xD9 };
    auto const digest = codec::sha256_hex(jpeg);
    install_scan(operation_id, generation, ScanPhase::completed, nullptr, ScanResult { ticket, jpeg, digest });
    auto const args = "{\"operationId\":\"" + operation_id + "\",\"generation\":\"" + generation + "\",\"resultTicket\":\"" + ticket + "\"}";
    auto const wrong_ticket = "{\"operationId\":\"" + operation_id + "\",\"generation\":\"" + generation
        + "\",\"resultTicket\":\"" + draw_v4_uuid_text() + "\"}";

    // The wrong ticket comes first on purpose: the refusal must not use up the result, which the
    // next call still reads.
    EXPECT_EQ(invoke("native_scan_read_result", wrong_ticket), scan_error("INVALID_OPERATION", false));
    EXPECT_EQ(invoke("native_scan_read_result", args),
        "{\"operationId\":\"" + operation_id + "\",\"generation\":\"" + generation + "\",\"resultTicket\":\"" + ticket
            + "\",\"sha256\":\"" + digest + "\",\"byteLength\":8,\"mimeType\":\"image/jpeg\",\"base64\":\"/9j/4AAQ/9k=\"}");
    EXPECT_FALSE(scan.state().lock().value()->current) << "a finished read retires its session";
    // The image is gone, but the retired status remains and is still reported as completed.
    EXPECT_EQ(invoke("native_scan_read_result", args), scan_error("INVALID_OPERATION", false));
    EXPECT_EQ(invoke("native_scan_status", ids_json(operation_id, generation)), receipt(operation_id, generation, "completed", false));
}

// The same mistake gives INVALID_OPERATION while no job may have started. Once one may have, the
// error must say so, or the caller could take a new scan to be harmless.
TEST_F(Sessions, a_wrong_ticket_for_a_session_whose_job_may_have_started_is_unknown)
{
    auto const operation_id = draw_v4_uuid_text();
    auto session = install_scan(operation_id, operation_id, ScanPhase::reading, nullptr,
        ScanResult { draw_v4_uuid_text(), { 1 }, codec::sha256_hex(std::vector<std::uint8_t> { 1 }) });
    session->job_may_have_started->store(true);
    EXPECT_EQ(invoke("native_scan_read_result",
                  "{\"operationId\":\"" + operation_id + "\",\"generation\":\"" + operation_id + "\",\"resultTicket\":\""
                      + draw_v4_uuid_text() + "\"}"),
        scan_error("UNKNOWN", true));
}

// The result leaves the session before the bytes are encoded; if the session ends
// in that time the image is still answered, and the session is left to expire.
TEST_F(Sessions, a_read_answers_the_result_it_took_when_its_session_ends_before_the_retire)
{
    // Each case ends the session at a different moment through the liveness callback, which the
    // read calls while it works.
    struct Case {
        char const* name;
        // The session's liveness answer at the read's first look and after it.
        std::function<bool(int look)> live;
    } const cases[] = {
        { "the party lets go of the session", [](int look) { return look == 0; } },
        { "the clock passes the broker's deadline", [&](int look) {
             // The clock reaches the deadline inside the read's first look. That look still lets
             // the result be taken, so the expiry shows only when the session is looked up again.
             if (look == 0)
                 clock->advance(60s);
             return true;
         } },
    };
    std::vector<std::uint8_t> const jpeg { 0xFF, 0xD9 };
    auto const digest = codec::sha256_hex(jpeg);
    for (auto const& c : cases) {
        auto const operation_id = draw_v4_uuid_text();
        auto const ticket = draw_v4_uuid_text();
        auto const far = clock->now().plus(60s);
        // Counts the calls of the callback, so the callback can answer its first look differently
        // from the later ones.
        auto looks = std::make_shared<std::atomic<int>>(0);
        // The session's own deadline lies 60 s after the broker's, so advancing by 60 s passes
        // only the broker's.
        auto session = install_scan_session(scan,
            ScanSessionSetup { operation_id, operation_id, far.plus(60s), far,
                LivenessCallback([looks, live = c.live] { return live(looks->fetch_add(1)); }), ScanPhase::completed,
                ScanResult { ticket, jpeg, digest } });
        auto const args = "{\"operationId\":\"" + operation_id + "\",\"generation\":\"" + operation_id
            + "\",\"resultTicket\":\"" + ticket + "\"}";
        EXPECT_EQ(invoke("native_scan_read_result", args),
            "{\"operationId\":\"" + operation_id + "\",\"generation\":\"" + operation_id + "\",\"resultTicket\":\""
                + ticket + "\",\"sha256\":\"" + digest + "\",\"byteLength\":2,\"mimeType\":\"image/jpeg\",\"base64\":\"/9k=\"}")
            << c.name;
        // Copies the pointer out and lets go of the state lock when the lambda returns. The invoke
        // below needs the same lock.
        auto const current = [&] {
            auto state = scan.state().lock().value();
            return state->current ? state->current->session : nullptr;
        }();
        EXPECT_EQ(current, session) << c.name << ": not retired by the read";
        // This look finds the session dead or expired and retires it. Its phase was already
        // completed, so that is the status kept.
        EXPECT_EQ(invoke("native_scan_status", ids_json(operation_id, operation_id)),
            receipt(operation_id, operation_id, "completed", false)) << c.name;
        EXPECT_FALSE(scan.state().lock().value()->current) << c.name;
        EXPECT_EQ(invoke("native_scan_read_result", args), scan_error("INVALID_OPERATION", false)) << c.name;
    }
}

// The party's answer to a stop can reveal a job that began before the stop. That must reach the
// scan session linked to the discovery session, even though only the discovery was cancelled.
TEST_F(Sessions, a_late_result_that_a_job_may_have_started_closes_a_posting_session_as_unknown)
{
    // With the job flag true, a posting session ends as unknown and a completed one keeps its
    // status. With false nothing changes and the session goes on posting.
    struct Case {
        ScanPhase phase;
        bool job;
        std::string status_after;
    } const cases[] = {
        { ScanPhase::posting, true, "unknown" },
        { ScanPhase::completed, true, "completed" },
        { ScanPhase::posting, false, "posting" },
    };
    for (auto const& c : cases) {
        auto const operation_id = draw_v4_uuid_text();
        auto discovery = install_discovery_session(lan, operation_id, operation_id);
        // Kept in a variable so that the answer carries the same ticket as the pending operation;
        // a second call of key() would draw another.
        auto const expected = key(operation_id, operation_id);
        ASSERT_TRUE(add_pending_scope_operation(*discovery->scopes().android, 0, expected, 1, waits.get_executor()));
        auto session = install_scan(operation_id, operation_id, c.phase, discovery);
        discovery.reset();
        // Cancels the discovery session only. The scan session keeps its phase until the answer
        // arrives in run_waits.
        ASSERT_EQ(invoke("native_lan_cancel", ids_json(operation_id, operation_id)), "true");
        run_waits([&] { answer_stop(cancel_result(expected, c.job)); });
        EXPECT_EQ(invoke("native_scan_status", ids_json(operation_id, operation_id)),
            receipt(operation_id, operation_id, c.status_after, c.job));
        // The session is closed exactly when the answer reports a possible job, also if its phase
        // was already completed.
        EXPECT_EQ(session->closed.load(), c.job) << c.status_after;
    }
}

// The late answer has to correct a status already handed out: cancelled becomes unknown once the
// party says that a job may have started.
TEST_F(Sessions, a_result_for_a_scan_session_that_is_gone_still_reaches_its_status)
{
    auto const operation_id = draw_v4_uuid_text();
    auto discovery = install_discovery_session(lan, operation_id, operation_id);
    auto const expected = key(operation_id, operation_id);
    ASSERT_TRUE(add_pending_scope_operation(*discovery->scopes().android, 0, expected, 1, waits.get_executor()));
    // A weak pointer, so that the test does not keep the session alive and can check below that it
    // is really gone.
    std::weak_ptr<ScanSession> session = install_scan(operation_id, operation_id, ScanPhase::posting, discovery);
    // The scope is held separately to read its job flag at the end, when both sessions have been
    // released.
    auto const scope = discovery->scopes().android;
    discovery.reset();

    // The scan cancel retires the session and, through its discovery session, the scopes.
    auto const args = ids_json(operation_id, operation_id);
    ASSERT_EQ(invoke("native_scan_cancel", args), receipt(operation_id, operation_id, "cancelled", false));
    // Makes sure the answer cannot travel through the session object. It can reach the status only
    // through what the broker's recent entry shares.
    ASSERT_TRUE(session.expired());
    run_waits([&] { answer_stop(cancel_result(expected, true)); });
    EXPECT_EQ(invoke("native_scan_status", args), receipt(operation_id, operation_id, "unknown", true));
    EXPECT_TRUE(scope->job_may_have_started());
}

// Retirement waits for an answer for a limited time only. A later one goes to the drain callback,
// and the sessions are left as they are.
TEST_F(Sessions, a_result_after_the_teardown_time_is_drained_not_read)
{
    auto const operation_id = draw_v4_uuid_text();
    auto discovery = install_discovery_session(lan, operation_id, operation_id);
    auto const expected = key(operation_id, operation_id);
    std::vector<ScopeDelivery> drained; // read after the waits' thread is joined
    ASSERT_TRUE(add_pending_scope_operation(*discovery->scopes().android, 0, expected, 1, waits.get_executor(),
        DrainCallback<ScopeDelivery>([&drained](ScopeDelivery value) { drained.push_back(std::move(value)); })));
    auto session = install_scan(operation_id, operation_id, ScanPhase::posting, discovery);
    ASSERT_EQ(invoke("native_lan_cancel", ids_json(operation_id, operation_id)), "true");
    run_waits([&] {
        // The stop must be held before the clock moves, so that the wait has begun and the 600 ms
        // count against its teardown time.
        ASSERT_TRUE(party->host->wait_for_held(1));
        clock->advance(600ms);
        ASSERT_TRUE(party->host->release(cancel_result(expected, true)));
    });
    ASSERT_EQ(drained.size(), 1u);
    // The drain callback receives the delivery unchanged, exactly as the party sent it.
    EXPECT_EQ(drained.front(), cancel_result(expected, true));
    // The late answer said that a job may have started, but it was not evaluated, so neither flag
    // of the scan session moves.
    EXPECT_FALSE(session->job_may_have_started->load());
    EXPECT_FALSE(session->closed.load());
}

// An answer counts only if it matches the pending operation. Here the ids are right and only the
// ticket differs, which is enough to ignore its job flag.
TEST_F(Sessions, an_invalid_result_changes_nothing)
{
    auto const operation_id = draw_v4_uuid_text();
    auto discovery = install_discovery_session(lan, operation_id, operation_id);
    auto const expected = key(operation_id, operation_id);
    ASSERT_TRUE(add_pending_scope_operation(*discovery->scopes().android, 0, expected, 1, waits.get_executor()));
    auto session = install_scan(operation_id, operation_id, ScanPhase::posting, discovery);
    ASSERT_EQ(invoke("native_lan_cancel", ids_json(operation_id, operation_id)), "true");
    auto wrong = expected;
    wrong.ticket = draw_v4_uuid_text();
    run_waits([&] { answer_stop(cancel_result(wrong, true)); });
    EXPECT_FALSE(session->job_may_have_started->load());
    // The scan session is still current and posting: neither the discovery cancel nor the rejected
    // answer ended it.
    EXPECT_EQ(invoke("native_scan_status", ids_json(operation_id, operation_id)), receipt(operation_id, operation_id, "posting", false));
}

// When the phase cannot be read, the status falls back to unknown. The job flag is stored apart
// from that lock, so it is still reported as false.
TEST_F(Sessions, a_poisoned_session_lock_reads_as_unknown_and_still_closes)
{
    auto const operation_id = draw_v4_uuid_text();
    auto session = install_scan(operation_id, operation_id, ScanPhase::posting);
    session->phase.poison();
    auto const args = ids_json(operation_id, operation_id);
    EXPECT_EQ(invoke("native_scan_status", args), receipt(operation_id, operation_id, "unknown", false));
    EXPECT_EQ(invoke("native_scan_cancel", args), receipt(operation_id, operation_id, "unknown", false));
    // Closing does not depend on the phase lock, so a cancel can still end a session whose lock is
    // poisoned.
    EXPECT_TRUE(session->closed.load());
}

} // namespace
