/*
 * Drives host_call_wait coroutines against a ScriptedHost and checks which answer each call gets
 * and which requests the host records. The fixture runs each wait on its runtime and hands back a
 * future, while the test thread steers the outcome by queueing steps, releasing held calls or
 * advancing a fake clock. A test waits until the host has seen a call before it releases that call
 * or moves time.
 */
#include "core/handoff/testing/scripted_host.hpp"
#include "core/native_mobile_wait/wait_patterns.hpp"

#include "framework/runtime.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <string>

using namespace core;
using namespace core::mobile_wait;
using namespace core::handoff::testing;
using namespace std::chrono_literals;

namespace {

using Answer = std::expected<std::string, int>; // a record, or the host's error code
using Host = ScriptedHost<std::string, Answer>;

struct ScriptedHostFixture : ::testing::Test {
    framework::Runtime runtime { 2 };
    std::shared_ptr<HostCallFlags> flags = new_host_call_flag();
    std::shared_ptr<platform::FakeMonotonicClock> clock = std::make_shared<platform::FakeMonotonicClock>();

    std::future<WaitOutcome<Answer>> wait(std::shared_ptr<Host> const& host, std::string request)
    {
        // The deadline is reckoned on the fake clock, so real time spent in a test does not expire
        // a wait.
        WaitSetup setup { flags, deadline_after(*clock, 10s), LivenessCallback::always_true(), clock, 1ms };
        return asio::co_spawn(runtime.executor(), host_call_wait<Answer>(std::move(setup), host->factory(std::move(request)), std::nullopt),
            asio::use_future);
    }
};

} // namespace

TEST_F(ScriptedHostFixture, answers_each_call_by_its_script_and_records_every_request)
{
    auto host = Host::create(Step<Answer>::never());
    host->then(Step<Answer>::now(std::string("{\"wrong\":1}")))
        .then(Step<Answer>::now(std::unexpected(6)))
        .then(Step<Answer>::held());

    EXPECT_EQ(wait(host, "begin").get(), WaitOutcome<Answer>(std::string("{\"wrong\":1}")));
    // Code 6 is the host's own answer: the outer outcome succeeds and the inner Answer carries the
    // error.
    EXPECT_EQ(wait(host, "prepare").get(), WaitOutcome<Answer>(Answer(std::unexpected(6))));

    auto held = wait(host, "status");
    // Without this wait, release could run before the call has reached the host and find nothing
    // held.
    ASSERT_TRUE(host->wait_for_held(1));
    EXPECT_EQ(held.wait_for(20ms), std::future_status::timeout) << "a held call waits for the test";
    EXPECT_TRUE(host->release(std::string("{}")));
    EXPECT_EQ(held.get(), WaitOutcome<Answer>(std::string("{}")));
    EXPECT_FALSE(host->release(std::string("{}"))) << "nothing is held any more";

    auto never = wait(host, "present");
    // Counts the three earlier calls too. Were time moved sooner, the wait could expire before
    // "present" is in the host's record.
    ASSERT_TRUE(host->wait_for_calls(4));
    clock->advance(10s);
    EXPECT_EQ(never.get(), std::unexpected(WaitStatus::expired)) << "the call past the script never answers";
    EXPECT_EQ(host->requests(), (std::vector<std::string> { "begin", "prepare", "status", "present" }));
}

TEST_F(ScriptedHostFixture, an_answerer_makes_each_unscripted_step_from_its_request)
{
    auto host = Host::create([](std::string const& request) {
        return request == "hold" ? Step<Answer>::held() : Step<Answer>::now(request + "!");
    });
    host->then(Step<Answer>::now(std::unexpected(2)));
    EXPECT_EQ(wait(host, "begin").get(), WaitOutcome<Answer>(Answer(std::unexpected(2)))) << "the script comes first";
    EXPECT_EQ(wait(host, "status").get(), WaitOutcome<Answer>(std::string("status!")));
    auto held = wait(host, "hold");
    // The two finished calls are in the record as well, so "hold" stands at index 2.
    ASSERT_TRUE(host->wait_for_requests([](auto const& requests) { return requests.size() == 3 && requests[2] == "hold"; }));
    EXPECT_TRUE(host->release(std::string("late")));
    EXPECT_EQ(held.get(), WaitOutcome<Answer>(std::string("late")));
}
