/*
 * Runs the photo and camera brokers against a scripted host and two hand-driven clocks, and checks
 * the phases, error codes and Cancel requests that result. Commands enter the application as JSON,
 * the broker turns them into host requests, and the fixture's script answers, alters or holds the
 * reply. To stage a race, a test holds a request, waits until the host has it, then moves a clock
 * or sends a rival command. begin() stores the key that key_args() presents, so it comes first;
 * loops call start() for each case so that request counts begin at zero.
 */
#include "photos_fixture.hpp"

#include "codec/base64.hpp"
#include "codec/sha256.hpp"


namespace photos_test {
namespace {

using namespace std::chrono_literals;
using core::photos::PhotoMode;
using core::photos::PhotoPhase;

// The full path of a successful operation. The reads are made in the order 1, 0, 2 to show that
// tickets need not be used in list order.
TEST_F(PhotoFlowTest, a_photo_operation_runs_from_begin_through_each_read_to_consumed)
{
    // The sizes cover the three Base64 endings: 3000 bytes divide by three and need no padding, 20
    // bytes leave two over and end in one "=", and 4 bytes leave one over and end in two.
    std::vector<TestImage> images { make_image(mode, 0, "image/jpeg", 3000), make_image(mode, 1, "image/png", 20),
        make_image(mode, 2, "image/jpeg", 4) };
    script([&](Script& s) { s.images = images; });

    id = new_id();
    auto receipt = record(call("begin", { { "operationId", id } }));
    generation = receipt.value("generation", "");
    EXPECT_EQ(receipt.value("operationId", ""), id);
    EXPECT_EQ(receipt.value("maxPages", 0), 20);
    EXPECT_EQ(receipt.value("remainingMs", 0), 180'000);
    auto const begin = std::get<core::photos::photo_request::Begin>(host->requests().at(0));
    EXPECT_EQ(begin.generation, generation) << "the generation is the host's";
    // The deadline travels as decimal text in nanoseconds of the host's clock. With a lifetime of
    // 180 s, which is 180000000000, this value means the fake host clock stood at 5000000000 when
    // the operation began.
    EXPECT_EQ(begin.deadline, "185000000000");

    EXPECT_EQ(record(call("activate", key_args())).value("phase", ""), "picking");
    script([](Script& s) { s.status_phase = PhotoPhase::loading; });
    EXPECT_EQ(phase(), "loading");
    script([](Script& s) { s.status_phase = PhotoPhase::ready; });
    auto ready = record(call("status", key_args()));
    ASSERT_EQ(ready.value("phase", ""), "ready");
    ASSERT_EQ(ready["files"].size(), 3u);
    // The name counts from one while the index counts from zero, and the extension follows the
    // MIME type.
    EXPECT_EQ(ready["files"][0]["name"], "photo-001.jpg");

    // The ticket may come in upper case; the answer names it canonically.
    std::string upper = images[1].file.ticket;
    // toupper is undefined for negative values, so the character passes through unsigned char
    // first.
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto second = record(read(upper));
    EXPECT_EQ(second["file"]["ticket"], images[1].file.ticket);
    EXPECT_EQ(second.value("contentBase64", ""), images[1].base64);
    // The operation is still open here, so the used ticket itself is at fault and the code is
    // invalidRequest. Once everything is consumed, the same kind of repeat answers expired
    // instead.
    EXPECT_EQ(code(read(images[1].file.ticket)), "invalidRequest") << "a ticket is read once";

    EXPECT_EQ(record(read(images[0].file.ticket)).value("contentBase64", ""), images[0].base64);
    // The host lists delivered tickets no more, so this answer is shorter than the first ready
    // list. The broker must accept that and not treat it as a repeat that differs.
    auto remaining = record(call("status", key_args()));
    EXPECT_EQ(remaining["files"].size(), 1u) << "read files leave the list";

    EXPECT_EQ(record(read(images[2].file.ticket)).value("contentBase64", ""), images[2].base64);
    // The third read was the last unread file, so the operation has moved to consumed without any
    // report of that phase from the host.
    auto consumed = record(call("status", key_args()));
    EXPECT_EQ(consumed.value("phase", ""), "consumed");
    EXPECT_TRUE(consumed["files"].empty());
    EXPECT_EQ(code(read(images[0].file.ticket)), "expired") << "a consumed operation reads nothing";
}

TEST_F(PhotoFlowTest, the_only_camera_image_consumes_the_operation)
{
    // SetUp has already built the application for photos, so the camera needs a new start before
    // its first image is made with the current mode.
    start(PhotoMode::camera);
    auto image = make_image(mode, 0, "image/png", 100);
    // The camera broker refuses picking, the script's default answer to activate, so the script
    // has to name a camera phase.
    script([&](Script& s) { s.activate_phase = PhotoPhase::preview; });
    reach_ready({ image });
    auto answer = record(read(image.file.ticket));
    EXPECT_EQ(answer["file"]["name"], "camera-001.png");
    EXPECT_EQ(phase(), "consumed");
}

// An operation that ended without being retired is no longer current; a status
// answers its last phase and tells the host nothing.
TEST_F(PhotoFlowTest, status_of_an_operation_that_ended_on_its_own_sends_no_cancel)
{
    // LastRead ends the operation inside the broker, by delivering its one file;
    // HostReportedCancelled ends it through a status answer. Neither is a retire, which is what
    // would send a Cancel.
    enum class End { LastRead, HostReportedCancelled };
    for (auto end : { End::LastRead, End::HostReportedCancelled }) {
        SCOPED_TRACE(static_cast<int>(end));
        start(PhotoMode::photos);
        auto image = make_image(mode, 0, "image/jpeg", 10);
        reach_ready({ image });
        if (end == End::LastRead) {
            ASSERT_EQ(code(read(image.file.ticket)), "<ok>");
        } else {
            script([](Script& s) { s.status_phase = PhotoPhase::cancelled; });
            ASSERT_EQ(phase(), "cancelled");
        }
        // The operation has already ended by now, so this status must come from the phase the
        // broker remembers. In the second case it follows a status that had itself received the
        // cancelled phase.
        EXPECT_EQ(phase(), end == End::LastRead ? "consumed" : "cancelled");
        // That something was not sent can be checked only after the runtime has nothing left to
        // run; counting earlier could miss a Cancel still on its way.
        ASSERT_TRUE(framework::testing::wait_until_idle(app->app().runtime()));
        EXPECT_EQ(host->count(RequestKind::Cancel), 0u);
    }
}

// Each step at which the front end may give up; cancel must reach the host once.
TEST_F(PhotoFlowTest, cancel_at_each_step_sends_exactly_one_cancel_to_the_host)
{
    // The steps are cumulative: each value runs the calls of those before it and adds one, so the
    // conditions below select how far the operation gets before the cancel.
    enum class Step { Begun, Activated, Ready, OneRead };
    for (auto step : { Step::Begun, Step::Activated, Step::Ready, Step::OneRead }) {
        SCOPED_TRACE(static_cast<int>(step));
        start(PhotoMode::photos);
        auto images = std::vector { make_image(mode, 0, "image/jpeg", 10), make_image(mode, 1, "image/jpeg", 10) };
        script([&](Script& s) { s.images = images; });
        begin();
        if (step != Step::Begun) {
            ASSERT_EQ(code(call("activate", key_args())), "<ok>");
        }
        if (step == Step::Ready || step == Step::OneRead) {
            script([](Script& s) { s.status_phase = PhotoPhase::ready; });
            ASSERT_EQ(phase(), "ready");
        }
        if (step == Step::OneRead) {
            ASSERT_EQ(code(read(images[0].file.ticket)), "<ok>");
        }

        auto first = record(call("cancel", key_args()));
        EXPECT_EQ(first.value("cancelled", false), true);
        auto second = record(call("cancel", key_args()));
        // The default is the opposite of the expected value, so an answer without the field fails
        // the check instead of passing by accident.
        EXPECT_EQ(second.value("cancelled", true), false);
        // The command may answer before its Cancel has reached the host, so the test waits for the
        // request before it counts.
        ASSERT_TRUE(host->wait_for(RequestKind::Cancel, 1));
        EXPECT_EQ(phase(), "cancelled");
        // This ticket is unread in all four cases, and in the first two it was never even listed.
        // The answer is still expired, so the operation's end is what decides, not a lookup of the
        // ticket.
        EXPECT_EQ(code(read(images[1].file.ticket)), "expired");
        EXPECT_EQ(host->count(RequestKind::Cancel), 1u);
        auto const cancel = last_cancel();
        EXPECT_EQ(core::mobile_wait::canonical_text(cancel.key.generation), generation);
    }
}

// A retire that meets another operation's drain still with the host keeps its own
// Cancel and sends it, once, when that drain lets go, however that drain ends.
TEST_F(PhotoFlowTest, a_cancel_that_meets_a_running_drain_goes_out_once_that_drain_lets_go)
{
    // In the first case the host answers while the drain still waits; in the second the drain has
    // run out of time, yet its request is still held at the host.
    enum class End { AnsweredInTime, AnsweredAfterTheDrainGaveUp };
    for (auto end : { End::AnsweredInTime, End::AnsweredAfterTheDrainGaveUp }) {
        SCOPED_TRACE(static_cast<int>(end));
        start(PhotoMode::photos);
        // From here on a Cancel reaches the host and stays there unanswered, which keeps the first
        // operation's drain busy while later ones are retired.
        script([](Script& s) { s.hold = { RequestKind::Cancel }; });
        std::vector<Json> keys;
        // An outstanding Cancel does not block the next begin. The three rounds leave one Cancel
        // at the host and two waiting behind it.
        for (int i = 0; i < 3; ++i) {
            begin();
            keys.push_back(key_args());
            ASSERT_EQ(record(call("cancel", key_args())).value("cancelled", false), true);
        }
        ASSERT_TRUE(host->wait_for(RequestKind::Cancel, 1));
        ASSERT_TRUE(framework::testing::wait_until_idle(app->app().runtime()));
        EXPECT_EQ(host->count(RequestKind::Cancel), 1u) << "one drain at a time";
        if (end == End::AnsweredAfterTheDrainGaveUp) {
            // Moves the program's clock far enough for the drain to stop waiting, while the host
            // keeps holding the request.
            clock->advance(5s);
            ASSERT_TRUE(framework::testing::wait_until_idle(app->app().runtime()));
        }

        // Each answer lets the next waiting Cancel go, oldest first.
        for (std::size_t next = 1; next < keys.size(); ++next) {
            // Read before the release, because the release lets another Cancel in and
            // last_cancel() would then name that one. The reply has to carry the key of the
            // request being answered.
            auto const answered = last_cancel();
            ASSERT_TRUE(host->release(core::photos::photo_reply::CancelReply { core::mobile_wait::canonical_text(answered.key.operation_id),
                core::mobile_wait::canonical_text(answered.key.generation) }));
            ASSERT_TRUE(host->wait_for(RequestKind::Cancel, next + 1));
            EXPECT_EQ(core::mobile_wait::canonical_text(last_cancel().key.generation), keys[next]["generation"]);
        }
        // The second operation has been replaced by the third, yet its cancel still succeeds with
        // cancelled false and must not add a request, as the final count shows.
        EXPECT_EQ(record(call("cancel", keys[1])).value("cancelled", true), false);
        // This reply names no operation at all. Even so the Cancel is not sent again, so the total
        // stays at three.
        ASSERT_TRUE(host->release(core::photos::photo_reply::CancelReply {}));
        ASSERT_TRUE(framework::testing::wait_until_idle(app->app().runtime()));
        EXPECT_EQ(host->count(RequestKind::Cancel), keys.size()) << "each operation's Cancel goes out once";
    }
}

TEST_F(PhotoFlowTest, an_operation_expires_on_either_clock)
{
    // The system case advances the program's clock and the host case the host's, each by the full
    // 180 s lifetime, while the other clock stands still.
    enum class Clock { System, Host };
    for (auto which : { Clock::System, Clock::Host }) {
        SCOPED_TRACE(static_cast<int>(which));
        start(PhotoMode::photos);
        begin();
        if (which == Clock::System) {
            clock->advance(180s);
            // The expiry task retires it on its own and tells the host.
            ASSERT_TRUE(host->wait_for(RequestKind::Cancel, 1));
        } else {
            // Unlike the other case, nothing is awaited here: the status that follows has to
            // notice by itself that the host's deadline has passed.
            host_clock->advance(180s);
        }
        EXPECT_EQ(phase(), "expired");
        ASSERT_TRUE(host->wait_for(RequestKind::Cancel, 1));
        EXPECT_EQ(code(call("activate", key_args())), "invalidRequest") << "only a reserved operation activates";
        EXPECT_EQ(host->count(RequestKind::Cancel), 1u);
        // The refusal is made by the broker alone, so no Activate may appear among the host's
        // requests.
        EXPECT_EQ(host->count(RequestKind::Activate), 0u);
    }
}

// A begin is refused with busy while an operation is open and succeeds once it has ended.
// Whichever way the first one ended, the host must be told to drop it, with the old key and not
// the new one.
TEST_F(PhotoFlowTest, a_later_begin_replaces_a_finished_operation_and_refuses_while_one_is_open)
{
    // The host closing an operation sends no Cancel; the begin that replaces it does.
    enum class End { DeadlinePassed, HostReportedCancelled };
    for (auto end : { End::DeadlinePassed, End::HostReportedCancelled }) {
        SCOPED_TRACE(static_cast<int>(end));
        start(PhotoMode::photos);
        begin();
        // Copied now, because the later begin() overwrites the stored id and generation.
        auto const first = key_args();
        EXPECT_EQ(code(call("begin", { { "operationId", new_id() } })), "busy");

        if (end == End::DeadlinePassed) {
            clock->advance(180s);
        } else {
            script([](Script& s) { s.activate_phase = PhotoPhase::cancelled; });
            ASSERT_EQ(record(call("activate", key_args())).value("phase", ""), "cancelled");
            ASSERT_TRUE(framework::testing::wait_until_idle(app->app().runtime()));
            // Establishes that the host's own cancellation sent nothing, so the Cancel awaited
            // further down is owed to the second begin.
            ASSERT_EQ(host->count(RequestKind::Cancel), 0u);
        }
        begin();
        EXPECT_EQ(code(call("status", first)), "invalidRequest") << "the old operation is gone";
        EXPECT_EQ(code(call("status", key_args())), "<ok>") << "the new one is current";
        ASSERT_TRUE(host->wait_for(RequestKind::Cancel, 1));
        auto const cancel = last_cancel();
        EXPECT_EQ(core::mobile_wait::canonical_text(cancel.key.generation), first["generation"]);
    }
}

// The time left is the shorter of what the program's clock and the host's clock
// leave, each read when the host's answer is in.
TEST_F(PhotoFlowTest, a_begin_answers_the_time_left_by_the_clock_that_ran_further)
{
    // The clocks advance by different amounts while the begin waits, and each takes a turn at
    // being the one further ahead.
    struct Case {
        char const* name;
        std::chrono::seconds program_clock;
        std::chrono::seconds host_clock;
    };
    std::vector<Case> const cases {
        { "the host's clock", 1s, 3s },
        { "the program's clock", 3s, 1s },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        start(PhotoMode::photos);
        // Holding the begin lets both clocks move between the request and its answer, the span
        // that the remaining time has to account for.
        script([](Script& s) { s.hold = { RequestKind::Begin }; });
        auto pending = call_async("begin", { { "operationId", new_id() } });
        ASSERT_TRUE(host->wait_for(RequestKind::Begin, 1));
        clock->advance(c.program_clock);
        host_clock->advance(c.host_clock);
        auto const begin = std::get<core::photos::photo_request::Begin>(host->requests().at(0));
        // Built by hand from the request, since a held call bypasses the script's own answer. The
        // ids and the deadline must match what was asked, and 20 is the page limit for photos.
        ASSERT_TRUE(host->release(core::photos::photo_reply::BeginReply { begin.operation_id, begin.generation, begin.deadline, 20 }));
        // Both cases lose 3 s of 180 s, which leaves 177,000 ms. Following the slower clock would
        // give 179,000, and reading the clocks before the answer came in would give 180,000.
        EXPECT_EQ(record(pending.get()).value("remainingMs", 0), 177'000);
    }
}

// The host may reserve an operation after the caller has stopped waiting. The late answer is then
// used for its key, so that the reservation can be cancelled and does not linger at the host.
TEST_F(PhotoFlowTest, a_begin_answer_after_the_begin_gave_up_is_cancelled_with_its_key)
{
    script([](Script& s) { s.hold = { RequestKind::Begin }; });
    auto pending = call_async("begin", { { "operationId", new_id() } });
    ASSERT_TRUE(host->wait_for(RequestKind::Begin, 1));
    // The begin gives up after 12 s on the program's clock, well before the operation's own 180 s
    // are over.
    clock->advance(12s);
    EXPECT_EQ(code(pending.get()), "expired");
    EXPECT_EQ(host->count(RequestKind::Cancel), 0u) << "no key is known yet";

    // begin() was not used here, so the fixture's id and generation are not set for this
    // operation; the values come from the recorded request.
    auto const begin = std::get<core::photos::photo_request::Begin>(host->requests().at(0));
    ASSERT_TRUE(host->release(core::photos::photo_reply::BeginReply { begin.operation_id, begin.generation, begin.deadline, 20 }));
    ASSERT_TRUE(host->wait_for(RequestKind::Cancel, 1));
    auto const cancel = last_cancel();
    EXPECT_EQ(core::mobile_wait::canonical_text(cancel.key.generation), begin.generation);
    script([](Script& s) { s.hold.clear(); });
    EXPECT_EQ(code(call("begin", { { "operationId", new_id() } })), "<ok>") << "the failed operation is replaced";
}

// While one status waits at the host, the operation takes no second call of the three kinds, nor a
// begin. A refusal must leave both the waiting call and the operation as they were.
TEST_F(PhotoFlowTest, activate_status_and_read_of_one_operation_exclude_each_other)
{
    auto image = make_image(mode, 0, "image/jpeg", 10);
    reach_ready({ image });
    script([](Script& s) { s.hold = { RequestKind::Status }; });
    auto pending = call_async("status", key_args());
    // reach_ready has already sent one Status, so the held one is the second. Waiting for one
    // would return at once and prove nothing.
    ASSERT_TRUE(host->wait_for(RequestKind::Status, 2));

    EXPECT_EQ(code(call("status", key_args())), "busy");
    EXPECT_EQ(code(call("activate", key_args())), "busy");
    EXPECT_EQ(code(read(image.file.ticket)), "busy");
    EXPECT_EQ(code(call("begin", { { "operationId", new_id() } })), "busy");

    // Clearing the hold affects only later requests; the status that is already held still needs
    // its release.
    script([](Script& s) { s.hold.clear(); });
    // The held request must still be the last one recorded. Had a refused command reached the
    // host, a request of another kind would be at the back and std::get would throw.
    auto const status = std::get<core::photos::photo_request::Status>(host->requests().back());
    // The reply is the key, the files and the phase as a number, where 7 stands for ready.
    core::photos::photo_reply::StatusReply reply { core::mobile_wait::canonical_text(status.key.operation_id),
        core::mobile_wait::canonical_text(status.key.generation), { image.file }, 7 };
    ASSERT_TRUE(host->release(reply));
    EXPECT_EQ(record(pending.get()).value("phase", ""), "ready") << "a busy refusal changes nothing";
    EXPECT_EQ(code(read(image.file.ticket)), "<ok>");
}

// Cancel is not excluded by a running host call: it ends the operation and the waiting command at
// once. The host call itself runs on, and a new begin has to wait until it has been answered.
TEST_F(PhotoFlowTest, a_begin_waits_for_a_host_call_still_running_even_after_its_operation_ended)
{
    begin();
    script([](Script& s) { s.hold = { RequestKind::Activate }; });
    auto pending = call_async("activate", key_args());
    ASSERT_TRUE(host->wait_for(RequestKind::Activate, 1));
    EXPECT_EQ(record(call("cancel", key_args())).value("cancelled", false), true);
    // The command answers cancelled although the host has not replied to its Activate yet.
    EXPECT_EQ(code(pending.get()), "cancelled");

    script([](Script& s) { s.hold.clear(); });
    EXPECT_EQ(code(call("begin", { { "operationId", new_id() } })), "busy") << "the host still works on the old call";
    // Activate was the one kind being held when the cancel went out, so the oldest held request is
    // the Activate and not the Cancel.
    ASSERT_TRUE(host->release(std::unexpected(core::photos::photo_error(core::photos::PhotoErrorCode::cancelled))));
    // The released answer ends the call on the runtime; once that has run, the host is free.
    ASSERT_TRUE(framework::testing::wait_until_idle(app->app().runtime()));
    EXPECT_EQ(code(call("begin", { { "operationId", new_id() } })), "<ok>");
}

// The request merely proposes a generation. The host may answer with another, and from then on
// that one is part of the key while the proposed one is refused.
TEST_F(PhotoFlowTest, the_generation_the_host_names_is_the_one_every_later_command_presents)
{
    auto const chosen = new_id();
    script([&](Script& s) {
        s.tamper = [chosen](core::photos::PhotoHostReply& reply) {
            if (auto* begin = std::get_if<core::photos::photo_reply::BeginReply>(&reply))
                begin->generation = chosen;
        };
    });
    begin();
    EXPECT_EQ(generation, chosen);
    auto const proposed = std::get<core::photos::photo_request::Begin>(host->requests().at(0)).generation;
    // Uses the right operation id with the proposed generation, so a match on the id alone would
    // let this call through.
    EXPECT_EQ(code(call("status", { { "operationId", id }, { "generation", proposed } })), "invalidRequest");
    script([](Script& s) { s.tamper = nullptr; });
    EXPECT_EQ(record(call("activate", key_args())).value("generation", ""), chosen);
}

// Destroys the application while a command waits at the host, so the command's coroutine is
// dropped without ever resuming. The operation must be closed by that destruction alone.
TEST_F(PhotoFlowTest, a_host_call_dropped_while_it_waits_cancels_its_operation)
{
    begin();
    script([](Script& s) { s.hold = { RequestKind::Activate }; });
    auto pending = call_async("activate", key_args());
    ASSERT_TRUE(host->wait_for(RequestKind::Activate, 1));
    // Keeps its own hold on the operation, so that its state can still be examined after the
    // application is gone.
    auto const operation = **broker().state().lock();
    app.reset(); // the runtime goes, and with it the waiting command
    auto const state = operation->state.lock();
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)->phase, PhotoPhase::cancelled);
    EXPECT_FALSE(operation->open.load());
}

// A host that never answers costs the call its timeout, or less when the operation's
// deadline comes first: the wait then ends as expired, not as an operation that
// stopped being current.
TEST_F(PhotoFlowTest, a_status_answer_that_the_host_never_gives_costs_the_call_timeout)
{
    // Separates the time used up before the call from the time the call waits, so that either
    // limit can be made the first to pass.
    struct Case {
        char const* name;
        std::chrono::seconds before; // spent before the call
        std::chrono::seconds waited; // until the call gives up
        std::set<std::string> phases; // the failed call's retire races the deadline's
    };
    // In the second row 175 s are gone, leaving 5 s of the 180 s lifetime; that is less than the
    // 12 s timeout, so the deadline ends the wait.
    std::vector<Case> const cases {
        { "the call's timeout", 0s, 12s, { "failed" } },
        { "the operation's deadline", 175s, 5s, { "failed", "expired" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        start(PhotoMode::photos);
        begin();
        clock->advance(c.before);
        script([](Script& s) { s.hold = { RequestKind::Activate }; });
        auto pending = call_async("activate", key_args());
        ASSERT_TRUE(host->wait_for(RequestKind::Activate, 1));
        clock->advance(c.waited);
        // The caller sees expired for either limit. What differs is the phase that may be left on
        // the operation.
        EXPECT_EQ(code(pending.get()), "expired");
        EXPECT_TRUE(c.phases.contains(phase())) << phase();
        ASSERT_TRUE(host->wait_for(RequestKind::Cancel, 1));
    }
}

// Status answers the broker must refuse; each fails the operation.
TEST_F(PhotoFlowTest, refused_status_answers_fail_the_operation)
{
    using Files = std::vector<core::photos::PhotoFile>;
    // Twenty files of 5,242,880 bytes make exactly 104,857,600, the batch limit. The extra goes to
    // one file in the middle of the list, so one byte gives 104,857,601 and only a check of the
    // sum can catch it.
    auto twenty = [](std::uint64_t extra) {
        Files files;
        for (std::uint64_t i = 0; i < 20; ++i)
            files.push_back(make_file(PhotoMode::photos, i, 5'242'880 + (i == 7 ? extra : 0)));
        return files;
    };
    struct Case {
        char const* name;
        PhotoMode mode;
        // The phase is a plain number because the host's reply carries one, which lets the table
        // send values that no PhotoPhase has.
        std::vector<std::pair<std::uint64_t, Files>> answers; // phase and files, in order
        std::string last_code;
    };
    auto const a = make_file(PhotoMode::photos, 0, 10);
    auto const b = make_file(PhotoMode::photos, 1, 10);
    auto const camera_a = make_file(PhotoMode::camera, 0, 10);
    // Same ticket, index and size as b with just the width changed, so a repeat has to be compared
    // in full and not by ticket.
    auto b_changed = b;
    b_changed.width = 641;
    // Only the code of the last answer is compared. Rows with two answers use the first to bring
    // the operation to a phase or a file list that the second then contradicts or, in the exact
    // repeat, confirms.
    std::vector<Case> const cases {
        { "twenty files of 5 MiB pass", PhotoMode::photos, { { 7, twenty(0) } }, "<ok>" },
        { "one byte more fails", PhotoMode::photos, { { 7, twenty(1) } }, "invalidResponse" },
        { "ready with no files", PhotoMode::photos, { { 7, {} } }, "invalidResponse" },
        { "files out of index order", PhotoMode::photos, { { 7, { b, a } } }, "invalidResponse" },
        { "a repeat in another order", PhotoMode::photos, { { 7, { a, b } }, { 7, { b, a } } }, "invalidResponse" },
        { "a repeat that differs", PhotoMode::photos, { { 7, { a, b } }, { 7, { a, b_changed } } }, "invalidResponse" },
        { "an exact repeat", PhotoMode::photos, { { 7, { a, b } }, { 7, { a, b } } }, "<ok>" },
        { "the same ticket twice", PhotoMode::photos, { { 7, { a, [&] { auto c = b; c.ticket = a.ticket; return c; }() } } },
            "invalidResponse" },
        { "files outside ready", PhotoMode::photos, { { 2, { a } } }, "invalidResponse" },
        { "picking after loading", PhotoMode::photos, { { 2, {} }, { 1, {} } }, "invalidResponse" },
        { "permission on the photos broker", PhotoMode::photos, { { 3, {} } }, "invalidResponse" },
        { "consumed before delivery", PhotoMode::photos, { { 8, {} } }, "invalidResponse" },
        { "consumed while a file is unread", PhotoMode::photos, { { 7, { a } }, { 8, {} } }, "invalidResponse" },
        { "a phase above the table", PhotoMode::photos, { { 12, {} } }, "invalidResponse" },
        { "a phase far above the table", PhotoMode::photos, { { 1ull << 40, {} } }, "invalidResponse" },
        { "two camera files", PhotoMode::camera,
            { { 7, { camera_a, [&] { auto c = make_file(PhotoMode::camera, 0, 10); return c; }() } } },
            "invalidResponse" },
        { "picking on the camera broker", PhotoMode::camera, { { 1, {} } }, "invalidResponse" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.mode);
        // The activate itself must succeed, so each broker gets a phase it accepts: preview for
        // the camera, picking for photos.
        script([&](Script& s) { s.activate_phase = c.mode == PhotoMode::camera ? PhotoPhase::preview : PhotoPhase::picking; });
        begin();
        ASSERT_EQ(code(call("activate", key_args())), "<ok>");
        std::string last;
        for (auto const& [phase_value, files] : c.answers) {
            script([&](Script& s) {
                s.tamper = [phase_value, files](core::photos::PhotoHostReply& reply) {
                    if (auto* status = std::get_if<core::photos::photo_reply::StatusReply>(&reply)) {
                        // Replaces the phase and the files but keeps the key of the honest answer,
                        // so a refusal can only be due to these two.
                        status->phase = phase_value;
                        status->files = files;
                    }
                };
            });
            last = code(call("status", key_args()));
        }
        EXPECT_EQ(last, c.last_code);
        // With the alteration gone, nothing in the script says failed, so the phase checked next
        // must be the one the broker recorded.
        script([](Script& s) { s.tamper = nullptr; });
        if (c.last_code != "<ok>") {
            EXPECT_EQ(phase(), "failed");
        }
    }
}

// Reserved is the phase the operation already has before activate. An answer that repeats it is
// well formed but shows no progress, so it is refused and the operation fails.
TEST_F(PhotoFlowTest, an_activate_answer_must_move_the_operation_on)
{
    script([](Script& s) { s.activate_phase = PhotoPhase::reserved; });
    begin();
    EXPECT_EQ(code(call("activate", key_args())), "invalidResponse");
    EXPECT_EQ(phase(), "failed");
}

// Each change spoils one field of an otherwise correct reply. The caller gets invalidResponse, and
// the broker must not be left with an operation that blocks the next begin.
TEST_F(PhotoFlowTest, begin_answers_that_do_not_fit_fail_the_operation)
{
    struct Case {
        char const* name;
        PhotoMode mode;
        std::function<void(core::photos::photo_reply::BeginReply&)> change;
    };
    // The page limit has to be that of the broker's own mode, so 1 fails on photos and 20 fails on
    // the camera although each is right for the other. The extra "0" makes the deadline ten times
    // as large.
    std::vector<Case> const cases {
        { "another operation id", PhotoMode::photos, [](auto& r) { r.operation_id = new_id(); } },
        { "another deadline", PhotoMode::photos, [](auto& r) { r.deadline += "0"; } },
        { "the camera's page limit", PhotoMode::photos, [](auto& r) { r.max_pages = 1; } },
        { "the photos' page limit on the camera", PhotoMode::camera, [](auto& r) { r.max_pages = 20; } },
        { "a malformed generation", PhotoMode::photos, [](auto& r) { r.generation = "x"; } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.mode);
        script([&](Script& s) {
            s.tamper = [change = c.change](core::photos::PhotoHostReply& reply) {
                if (auto* begin = std::get_if<core::photos::photo_reply::BeginReply>(&reply))
                    change(*begin);
            };
        });
        EXPECT_EQ(code(call("begin", { { "operationId", new_id() } })), "invalidResponse");
        script([](Script& s) { s.tamper = nullptr; });
        // A leftover open operation would answer busy here, so success shows that the refused one
        // can be replaced.
        EXPECT_EQ(code(call("begin", { { "operationId", new_id() } })), "<ok>") << "nothing open is left behind";
    }
}

TEST_F(PhotoFlowTest, a_host_error_is_answered_with_the_host_message_on_photos_and_camera_wording_on_camera)
{
    for (auto which : { PhotoMode::photos, PhotoMode::camera }) {
        start(which);
        script([](Script& s) { s.hold = { RequestKind::Begin }; });
        auto pending = call_async("begin", { { "operationId", new_id() } });
        ASSERT_TRUE(host->wait_for(RequestKind::Begin, 1));
        host->release(std::unexpected(core::photos::PhotoError { core::photos::PhotoErrorCode::cancelled, "host says no" }));
        // A command that succeeded has no error text; the empty object then makes the comparisons
        // fail instead of letting the parse throw.
        auto const error = Json::parse(framework::testing::error_of(pending.get()).value_or("{}"));
        EXPECT_EQ(error.value("code", ""), "cancelled");
        // Photos pass on the host's own text, while the camera keeps the code and puts its own
        // wording for that code in place of the message.
        EXPECT_EQ(error.value("message", ""), which == PhotoMode::camera ? "相机操作已取消" : "host says no");
    }
}

// Here the host itself answers with an error, unlike a dropped command, which leaves the phase
// cancelled. The caller gets the host's code, the operation becomes failed, and the host is still
// sent a Cancel.
TEST_F(PhotoFlowTest, a_host_error_during_a_status_call_fails_the_operation_rather_than_cancelling_it)
{
    begin();
    script([](Script& s) { s.hold = { RequestKind::Activate }; });
    auto pending = call_async("activate", key_args());
    ASSERT_TRUE(host->wait_for(RequestKind::Activate, 1));
    host->release(std::unexpected(core::photos::photo_error(core::photos::PhotoErrorCode::invalidResponse)));
    EXPECT_EQ(code(pending.get()), "invalidResponse");
    EXPECT_EQ(phase(), "failed");
    ASSERT_TRUE(host->wait_for(RequestKind::Cancel, 1));
}

// The wait's guard acts only on a dropped command: a busy answer that comes back
// from the host leaves the operation as it was.
TEST_F(PhotoFlowTest, a_busy_host_answer_leaves_the_operation_unchanged)
{
    begin();
    ASSERT_EQ(code(call("activate", key_args())), "<ok>");
    script([](Script& s) { s.hold = { RequestKind::Status }; });
    auto pending = call_async("status", key_args());
    // begin and activate send no Status, so the first one recorded is the held one.
    ASSERT_TRUE(host->wait_for(RequestKind::Status, 1));
    ASSERT_TRUE(host->release(std::unexpected(core::photos::photo_error(core::photos::PhotoErrorCode::busy))));
    EXPECT_EQ(code(pending.get()), "busy");

    script([](Script& s) { s.hold.clear(); });
    // The hold is cleared first, so this is a real round trip that shows the operation can go on
    // after the busy answer.
    EXPECT_EQ(phase(), "picking");
    EXPECT_EQ(host->count(RequestKind::Cancel), 0u);
    EXPECT_EQ(record(call("cancel", key_args())).value("cancelled", false), true) << "still open";
}

// Read answers that must be refused: each loses the image and fails the operation.
TEST_F(PhotoFlowTest, refused_read_answers_lose_the_operation)
{
    auto const png = make_image(PhotoMode::photos, 0, "image/png", 100);
    auto const jpeg = make_image(PhotoMode::photos, 0, "image/jpeg", 100);
    // Recomputes the length, the hash and the Base64 from the bytes. The result is consistent in
    // itself, so a refusal must come from the content and not from a stale record.
    auto with_content = [](TestImage image, std::vector<std::uint8_t> bytes) {
        image.file.byte_length = bytes.size();
        image.file.sha256 = codec::sha256_hex(bytes);
        image.base64 = codec::encode_base64(bytes);
        return image;
    };
    // Sets the start and end markers around filler bytes. A size of 4 leaves no filler at all and
    // gives FF D8 FF D9, the shortest input used here.
    auto jpeg_bytes = [](std::size_t size) {
        std::vector<std::uint8_t> b(size, 0x22);
        b[0] = 0xFF;
        b[1] = 0xD8;
        b[size - 2] = 0xFF;
        b[size - 1] = 0xD9;
        return b;
    };
    std::vector<std::uint8_t> png_bytes(100, 0x11);
    std::copy_n(std::vector<std::uint8_t> { 0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A }.begin(), 8, png_bytes.begin());
    // The PNG bytes also end in FF D9, like a JPEG, so a check of the end marker alone would
    // accept them under image/jpeg.
    png_bytes.back() = 0xD9;
    png_bytes[98] = 0xFF;
    auto png_as_jpeg = with_content(jpeg, png_bytes);
    // Keeps the start marker and spoils the last byte only, the counterpart to the PNG case above.
    auto jpeg_without_end = with_content(jpeg, [&] {
        auto b = jpeg_bytes(100);
        b.back() = 0xD8;
        return b;
    }());
    // A single character carries six bits, too few for a byte, so no valid Base64 text has this
    // length.
    auto one_char = jpeg;
    one_char.base64 = "/";
    // 101 bytes are 33 groups of three with two left over, so the text has 136 characters and ends
    // in one "=". Dropping it leaves 135.
    auto unpadded = with_content(jpeg, jpeg_bytes(101));
    unpadded.base64.pop_back();
    // FF D8 FF D9 is "/9j/2Q=="; "R" carries the same bytes with a stray low bit.
    auto noncanonical = with_content(jpeg, jpeg_bytes(4));
    ASSERT_EQ(noncanonical.base64, "/9j/2Q==");
    noncanonical.base64 = "/9j/2R==";
    // Right in length and alphabet but not the digest of these bytes, so only hashing the content
    // reveals it.
    auto wrong_sha = png;
    wrong_sha.file.sha256 = std::string(64, '0');
    // 100 bytes encode to 136 characters ending in "==", so the added letter stands after the
    // padding.
    auto one_more_char = png;
    one_more_char.base64 += "A";

    struct Case {
        char const* name;
        TestImage offered; // what the status answer describes
        std::function<void(core::photos::photo_reply::ReadReply&)> change;
        // In place of its read answer the host gives this one, or none at all.
        std::function<core::photos::PhotoHostOutcome(core::photos::photo_request::Read const&)> instead = nullptr;
        bool silent = false;
    };
    // The rows without a change carry their fault in the offered image. The others offer a good
    // PNG and spoil the reply, replace it, or withhold it.
    std::vector<Case> const cases {
        { "Base64 one character long", one_char, nullptr },
        { "padding missing", unpadded, nullptr },
        { "padding bits not zero", noncanonical, nullptr },
        { "one character too many", one_more_char, nullptr },
        { "a wrong SHA-256", wrong_sha, nullptr },
        { "PNG bytes under image/jpeg", png_as_jpeg, nullptr },
        { "JPEG without its end marker", jpeg_without_end, nullptr },
        { "another file than was claimed", png, [](auto& r) { r.file.width = 1; } },
        { "another generation", png, [](auto& r) { r.generation = new_id(); } },
        { "a host error", png, nullptr,
            [](auto const&) -> core::photos::PhotoHostOutcome {
                return std::unexpected(core::photos::PhotoError { core::photos::PhotoErrorCode::invalidResponse, "host says no" });
            } },
        { "a status reply", png, nullptr,
            [](auto const& r) -> core::photos::PhotoHostOutcome {
                return core::photos::photo_reply::StatusReply { core::mobile_wait::canonical_text(r.key.operation_id),
                    core::mobile_wait::canonical_text(r.key.generation), {}, 7 };
            } },
        { "no answer within the read's 10 s", png, nullptr, nullptr, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        start(PhotoMode::photos);
        // A second unread file gives the test a ticket to try after the failure, one that would
        // still be readable if the operation had survived.
        auto second = make_image(mode, 1, "image/png", 50);
        reach_ready({ c.offered, second });
        script([&](Script& s) {
            // A row without a change has a null function here, so it is tested before the call;
            // calling an empty std::function would throw.
            s.tamper = [change = c.change](core::photos::PhotoHostReply& reply) {
                if (auto* read = std::get_if<core::photos::photo_reply::ReadReply>(&reply); read && change)
                    change(*read);
            };
        });
        Answer answer;
        // For these rows the read is held, so that the test can supply the whole outcome itself or
        // let the 10 s run out on the program's clock.
        if (c.instead || c.silent) {
            script([](Script& s) { s.hold = { RequestKind::Read }; });
            auto args = key_args();
            args["ticket"] = c.offered.file.ticket;
            auto pending = call_async("read", args);
            ASSERT_TRUE(host->wait_for(RequestKind::Read, 1));
            if (c.silent)
                clock->advance(10s);
            else
                ASSERT_TRUE(host->release(c.instead(std::get<core::photos::photo_request::Read>(host->requests().back()))));
            // This limit is in real time, unlike the fake clock above. If the read never ends, the
            // test fails here instead of blocking in get().
            ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
            answer = pending.get();
            script([](Script& s) { s.hold.clear(); });
        } else {
            answer = read(c.offered.file.ticket);
        }
        // All these failures share one code, even a host error that brings its own. A failed read
        // may have used up the image at the host, so it is not offered again.
        EXPECT_EQ(code(answer), "resultLost");
        EXPECT_EQ(phase(), "failed");
        EXPECT_EQ(code(read(second.file.ticket)), "expired") << "every later read refuses";
        ASSERT_TRUE(host->wait_for(RequestKind::Cancel, 1));
        script([](Script& s) { s.tamper = nullptr; });
    }
}

TEST_F(PhotoFlowTest, a_camera_read_failure_answers_in_camera_wording)
{
    start(PhotoMode::camera);
    auto image = make_image(mode, 0, "image/jpeg", 10);
    // Capturing is another phase that the camera broker accepts after activate, next to the
    // preview used earlier.
    script([](Script& s) { s.activate_phase = PhotoPhase::capturing; });
    reach_ready({ image });
    script([](Script& s) {
        s.tamper = [](core::photos::PhotoHostReply& reply) {
            // Valid Base64, but it decodes to three bytes while the record promises ten, so the
            // read must be refused.
            if (auto* read = std::get_if<core::photos::photo_reply::ReadReply>(&reply))
                read->content_base64 = "AAAA";
        };
    });
    auto const error = Json::parse(framework::testing::error_of(read(image.file.ticket)).value_or("{}"));
    EXPECT_EQ(error.value("message", ""), "拍摄读取结果未确认，请重新明确拍摄");
}

// A cancel that cannot look for its operation does not claim that none was open.
TEST_F(PhotoFlowTest, a_poisoned_broker_or_key_lock_answers_invalid_request)
{
    // Broker poisons the lock around the current operation, so no operation can be looked up. Key
    // leaves that lock intact and poisons the one on the operation's own key, so the operation is
    // found but cannot be matched.
    enum class Lock { Broker, Key };
    for (auto which : { Lock::Broker, Lock::Key }) {
        SCOPED_TRACE(static_cast<int>(which));
        start(PhotoMode::photos);
        begin();
        if (which == Lock::Broker) {
            broker().state().poison();
            EXPECT_EQ(code(call("begin", { { "operationId", new_id() } })), "invalidRequest");
        } else {
            (**broker().state().lock())->key.poison();
        }
        EXPECT_EQ(code(call("status", key_args())), "invalidRequest");
        // Answering cancelled false would tell the caller that nothing was open, although the
        // operation begun above was never ended.
        EXPECT_EQ(code(call("cancel", key_args())), "invalidRequest");
    }
}

// A begin needs a host clock reading to compute its deadline. It refuses when there is none, and
// also when adding the lifetime would not fit in 64 bits.
TEST_F(PhotoFlowTest, a_begin_without_a_host_clock_reading_refuses)
{
    host_clock->clear();
    EXPECT_EQ(code(call("begin", { { "operationId", new_id() } })), "drainerStopped");
    // Adding 180000000000 ns gives 18446744073709551615, the largest unsigned 64-bit value, so
    // this is the last reading that still works.
    host_clock->set(18'446'743'893'709'551'615ull);
    EXPECT_EQ(code(call("begin", { { "operationId", new_id() } })), "<ok>");
    // The begin above left an operation open, which would answer busy and hide the overflow check;
    // the new host also starts its count at zero.
    start(PhotoMode::photos);
    // One more than before, so the sum would wrap around to zero. The begin is refused before a
    // request goes to the host.
    host_clock->set(18'446'743'893'709'551'616ull);
    EXPECT_EQ(code(call("begin", { { "operationId", new_id() } })), "invalidRequest");
    EXPECT_EQ(host->count(RequestKind::Begin), 0u);
}

} // namespace
} // namespace photos_test
