// The operation checks, retiring and the expiry task of the print hand-off broker,
// on an operation installed by hand.

#include "core/native_print_ios/native_print_ios.hpp"
#include "core/native_print_ios/print_ids.hpp"

#include "framework/runtime.hpp"
#include "framework/testing/runtime_idle.hpp"
#include "tests/native_print_ios/print_host_fixture.hpp"

#include <asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace core;
using namespace core::mobile_wait;
using namespace core::print_ios;
using namespace std::chrono_literals;

namespace {

// Installs an operation straight into the broker's current slot, with no begin call, so the check,
// retire and expiry functions can be called directly. Two independent clocks drive it: the fake
// system clock and a host clock that serves whatever the test stored. Both deadlines start 180 s
// away, so a test moves one clock to see its effect alone.
struct Checks : ::testing::Test {
    framework::Runtime runtime { 2 };
    std::shared_ptr<platform::FakeMonotonicClock> clock = std::make_shared<platform::FakeMonotonicClock>();
    // Atomic, since the host clock may be read on a runtime thread while the test thread changes
    // the value. Both fields stand before host_clock, whose callback reads them through this.
    std::atomic<std::uint64_t> host_reading { 5'000'000'000 };
    std::atomic<bool> host_absent { false };
    std::shared_ptr<print_testing::TestHostClock> host_clock
        = std::make_shared<print_testing::TestHostClock>([this]() -> std::optional<std::uint64_t> {
              if (host_absent.load())
                  return std::nullopt;
              return host_reading.load();
          });
    std::shared_ptr<print_testing::ScriptedPrintHost> host = std::make_shared<print_testing::ScriptedPrintHost>();
    PrintBrokerHandle broker;
    PrintOperationHandle operation;
    handoff::WireKey key { *parse_print_operation_id("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"),
        *parse_print_operation_id("0a1b2c3d-4e5f-4a6b-9c7d-8e9f0a1b2c3d") };

    Checks()
    {
        broker = print_testing::broker_with_host(print_testing::test_services(clock, host_clock), host);
        // The host deadline is 5 s + 180 s = 185,000,000,000 ns, and the last reading starts at
        // 5,000,000,000. The receiving half of the stop signal is dropped, so no expiry task runs
        // for this operation unless a test spawns one.
        operation = std::make_shared<PrintHandoffOperation>(clock->now().plus(180s), new_stop_signal().first,
            key.operation_id, host_reading.load() + 180'000'000'000, host_reading.load(), runtime.executor());
        **operation->key.lock() = key;
        **broker->current().lock() = operation;
    }
};

} // namespace

TEST_F(Checks, a_check_answers_expired_for_a_host_clock_that_is_absent_zero_backwards_or_past_its_deadline)
{
    // The last reading is 5,000,000,000, so 4,999,999,999 is one nanosecond backwards, and a
    // reading equal to the deadline already counts as expired. The cases share one operation: had
    // the zero case lowered the stored reading, the next one would no longer be behind it.
    struct Case {
        char const* name;
        std::optional<std::uint64_t> reading;
    } const cases[] = {
        { "absent", std::nullopt },
        { "zero", 0 },
        { "behind the last reading", 4'999'999'999 },
        { "at the monotonic deadline", 185'000'000'000 },
    };
    for (auto const& c : cases) {
        host_absent = !c.reading;
        host_reading = c.reading.value_or(1);
        EXPECT_EQ(check_print_operation(*broker, *operation), std::unexpected(print_error_message(PrintErrorCode::expired))) << c.name;
        // A refused check must release the flag, or the following case would answer busy instead
        // of expired.
        EXPECT_EQ(operation->busy.load(), 0) << c.name;
    }
}

TEST_F(Checks, remaining_time_is_the_smaller_of_the_two_clocks_rounded_down)
{
    // 185,000,000,000 - 184,999,000,001 leaves less than a millisecond, which rounds down to 0 and
    // is still a success, not expired.
    host_reading = 5'000'000'000 + 179'999'000'001; // 999,999 ns left on the host clock
    EXPECT_EQ(check_print_operation(*broker, *operation), 0u);
    EXPECT_EQ(operation->last_monotonic_reading.load(), host_reading.load()) << "a successful check raises the reading";
    clock->advance(100s + 500us);
    host_reading = 6'000'000'000;
    // The first check raised the last reading to 184,999,000,001. Without this reset,
    // 6,000,000,000 would count as a clock running backwards. The host clock now has 179 s left,
    // so the system clock decides.
    operation->last_monotonic_reading = 6'000'000'000;
    EXPECT_EQ(check_print_operation(*broker, *operation), 79'999u) << "79.9995 s left on the system clock";
}

TEST_F(Checks, a_second_check_while_one_runs_is_busy_and_leaves_busy_to_the_first)
{
    // Setting the flag by hand plays the part of a check that has not finished; the refused one
    // must not clear what it did not set.
    operation->busy = 1;
    EXPECT_EQ(check_print_operation(*broker, *operation), std::unexpected(print_error_message(PrintErrorCode::busy)));
    EXPECT_EQ(operation->busy.load(), 1);
}

TEST_F(Checks, a_replaced_operation_is_cancelled_before_its_deadline_and_expired_after)
{
    **broker->current().lock() = nullptr;
    EXPECT_EQ(check_print_operation(*broker, *operation), std::unexpected(print_error_message(PrintErrorCode::cancelled)));
    // Only the system clock moves here. Its deadline alone is enough, and it takes precedence over
    // the operation no longer being current.
    clock->advance(180s);
    EXPECT_EQ(check_print_operation(*broker, *operation), std::unexpected(print_error_message(PrintErrorCode::expired)));
}

TEST_F(Checks, the_expiry_task_woken_before_the_deadline_leaves_the_operation_alone)
{
    std::promise<void> done;
    auto ended = done.get_future();
    auto [stop, receiver] = new_stop_signal();
    // The completion handler fires on a normal return as well as on an exception, so the wait
    // below sees the task end either way.
    asio::co_spawn(runtime.executor(), print_expiry_task(broker, operation, operation->deadline, receiver),
        [&done](std::exception_ptr) { done.set_value(); });
    // Waking the task is not proof that time ran out: the clock has not moved, so the task must
    // end without retiring anything.
    stop.stop();
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(operation->active.load());
    EXPECT_EQ((*operation->state.lock())->phase, PrintPhase::reserved);
    EXPECT_EQ(host->count_of(print_testing::cancel_request), 0u);
}

TEST_F(Checks, a_late_report_of_a_possible_job_turns_an_ended_operation_into_unknown)
{
    retire_print_operation(broker, operation, PrintPhase::failed);
    EXPECT_EQ((*operation->state.lock())->phase, PrintPhase::failed);
    note_may_have_submitted(*operation, R"({"version":1,"key":)" + print_testing::key_json(key) + R"(,"mayHaveSubmitted":false})");
    EXPECT_EQ((*operation->state.lock())->phase, PrintPhase::failed);
    auto other = key;
    // Flips one bit of the generation, so the operation id still matches and only the generation
    // tells the two keys apart.
    other.generation.bytes[15] ^= 1;
    note_may_have_submitted(*operation, R"({"version":1,"key":)" + print_testing::key_json(other) + R"(,"mayHaveSubmitted":true})");
    EXPECT_EQ((*operation->state.lock())->phase, PrintPhase::failed) << "another operation's report";
    // With the right key and a true flag even an ended phase gives way, because a possible job
    // must not stay hidden behind failed.
    note_may_have_submitted(*operation, R"({"version":1,"key":)" + print_testing::key_json(key) + R"(,"mayHaveSubmitted":true})");
    EXPECT_EQ((*operation->state.lock())->phase, PrintPhase::unknown);
    EXPECT_EQ(with_may_have_submitted(*operation, print_error_message(PrintErrorCode::cancelled)).may_have_submitted, true);
    ASSERT_TRUE(host->wait_for(print_testing::cancel_request, 1));
    retire_print_operation(broker, operation, PrintPhase::cancelled);
    // A second Cancel would be sent asynchronously, so the count means something only once the
    // runtime has nothing left to run.
    ASSERT_TRUE(framework::testing::wait_until_idle(runtime));
    EXPECT_EQ(host->count_of(print_testing::cancel_request), 1u) << "retiring twice tells the host once";
}

TEST_F(Checks, a_poisoned_lock_is_an_answer_never_a_crash)
{
    // With the state unreadable nobody can rule out a job, so the flag falls back to true. The
    // locks are poisoned in turn and stay poisoned for the later calls.
    operation->state.poison();
    EXPECT_EQ(with_may_have_submitted(*operation, print_error_message(PrintErrorCode::busy)).may_have_submitted, true);
    EXPECT_EQ(print_status_snapshot(*broker, *operation), std::unexpected(print_error_message(PrintErrorCode::invalidRequest)));
    broker->current().poison();
    EXPECT_FALSE(is_current_print_operation(*broker, *operation));
    EXPECT_EQ(find_print_operation(*broker, canonical_text(key.operation_id), canonical_text(key.generation)),
        std::unexpected(print_error_message(PrintErrorCode::invalidRequest, true)));
    broker->host().poison();
    EXPECT_EQ(print_host(*broker), std::unexpected(print_error_message(PrintErrorCode::invalidRequest)));
}
