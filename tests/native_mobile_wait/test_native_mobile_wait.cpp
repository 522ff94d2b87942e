/*
 * Drives the waits on host calls through their endings: a value in time, expiry, a retired
 * operation, a busy flag, a dropped waiter, a lost host task and a runtime shutdown. A scripted
 * host holds or gives the answer, a host task delivers it over a channel, and the waiting side
 * takes it or gives up. An answer that no waiter takes goes to the drain callback, where a log
 * counts it. Deadlines mostly run on a fake clock, so an expiry test first makes sure the host
 * holds the call, then moves the clock, then releases the answer.
 */
#include "core/native_mobile_wait/wait_patterns.hpp"

#include "core/handoff/testing/scripted_host.hpp"

#include "framework/runtime.hpp"
#include "framework/testing/runtime_idle.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

namespace {

using namespace core;
using namespace core::mobile_wait;
using namespace std::chrono_literals;

// Every value a drain received, so that tests can count them exactly.
struct DrainLog {
    // Drain callbacks run on runtime workers while the test thread reads, so both sides take this
    // lock before touching the values.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> values;

    // The callback holds a bare pointer to this log, so the log has to outlive the tasks that may
    // still drain into it.
    DrainCallback<int> callback()
    {
        return [this](int value) {
            std::lock_guard lock(mutex);
            values.push_back(value);
            changed.notify_all();
        };
    }
    // Returns true once at least count values are in, or false at the limit. It can't show that no
    // more will follow: for that the tests settle the runtime and compare a snapshot.
    bool wait_for_count(std::size_t count, std::chrono::milliseconds limit = 5s)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return values.size() >= count; });
    }
    std::vector<int> snapshot()
    {
        std::lock_guard lock(mutex);
        return values;
    }
};

// The wait tests make no request of their host; each call answers an int.
using ScriptedHost = core::handoff::testing::ScriptedHost<std::monostate, int>;
using HostStep = core::handoff::testing::Step<int>;

// A held step leaves the call open until the test calls release(); a step made with now() answers
// without waiting for the test.
std::shared_ptr<ScriptedHost> pending_host() { return ScriptedHost::create(HostStep::held()); }
std::shared_ptr<ScriptedHost> answering_host(int value) { return ScriptedHost::create(HostStep::now(value)); }

// The result or exception comes back through the future; the promise is shared with the completion
// handler, so it outlives this function.
template <class T>
std::future<T> start(framework::Runtime& runtime, asio::awaitable<T> task)
{
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    asio::co_spawn(runtime.executor(), std::move(task), [promise](std::exception_ptr error, T value) {
        if (error)
            promise->set_exception(error);
        else
            promise->set_value(std::move(value));
    });
    return future;
}

// Runs everything already queued and all it sets going: the waiting side has
// reached its wait, and a second drain or answer would already be in.
void settle(framework::Runtime& runtime)
{
    EXPECT_TRUE(framework::testing::wait_until_idle(runtime)) << "a runtime worker is stuck";
}

template <class T>
T get(std::future<T>& future)
{
    if (future.wait_for(10s) != std::future_status::ready)
        ADD_FAILURE() << "the wait never finished";
    return future.get();
}

// One flag set and one drain log serve all the waits of a test, so a second wait meets the first
// one's claim and drained values add up across waits.
struct WaitFixture : ::testing::Test {
    framework::Runtime runtime { 4 };
    std::shared_ptr<HostCallFlags> flags = new_host_call_flag();
    DrainLog drained;
    // Deadlines pass only when a test moves this clock; the tick still runs in real time.
    std::shared_ptr<platform::FakeMonotonicClock> fake = std::make_shared<platform::FakeMonotonicClock>();
    ClockHandle clock = fake;

    // The deadline is fixed here, from the clock's present time, not when the wait starts to run.
    // A lifetime of 0ns gives a deadline that has already been reached.
    WaitSetup setup(std::chrono::nanoseconds lifetime, LivenessCallback liveness = LivenessCallback::always_true())
    {
        return WaitSetup { flags, deadline_after(*clock, lifetime), std::move(liveness), clock };
    }

    std::future<WaitOutcome<int>> wait(WaitSetup s, std::shared_ptr<ScriptedHost> const& host)
    {
        return start(runtime, host_call_wait<int>(std::move(s), host->factory(), drained.callback()));
    }
};

TEST_F(WaitFixture, a_value_before_the_deadline_is_the_outcome_and_nothing_drains)
{
    auto host = answering_host(41);
    auto outcome = wait(setup(10s), host);
    auto result = get(outcome);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 41);
    EXPECT_EQ(host->calls(), 1u);
    // An answer taken in time belongs to the outcome alone; the same value in the log as well
    // would mean it was handled twice.
    EXPECT_TRUE(drained.snapshot().empty());
    EXPECT_FALSE(flags->is_set(HostCallFlag::hostCall));
}

TEST_F(WaitFixture, a_host_that_never_answers_expires_and_its_late_value_drains_once)
{
    auto host = pending_host();
    auto outcome = wait(setup(60ms), host);
    // The call must be under way before the clock moves; if the deadline had passed first, the
    // wait would end without calling the host and there would be no late value.
    ASSERT_TRUE(host->wait_for_held(1));
    fake->advance(60ms);
    EXPECT_EQ(get(outcome), std::unexpected(WaitStatus::expired));
    EXPECT_TRUE(drained.snapshot().empty());
    // The call is still under way, so the broker's flag stays claimed until it answers.
    EXPECT_TRUE(flags->is_set(HostCallFlag::hostCall));
    EXPECT_TRUE(host->release(5));
    ASSERT_TRUE(drained.wait_for_count(1));
    // The count shows that one value came; settling lets a wrongly repeated drain arrive before
    // the exact comparison.
    settle(runtime);
    EXPECT_EQ(drained.snapshot(), std::vector<int> { 5 });
    EXPECT_FALSE(flags->is_set(HostCallFlag::hostCall));
}

TEST_F(WaitFixture, a_retired_operation_stops_the_wait_at_the_next_tick_and_its_value_drains)
{
    auto current = std::make_shared<std::atomic<bool>>(true);
    auto host = pending_host();
    // Measured in real time, since the tick is real and the fake clock stands still here, so
    // expiry can't be what ends the wait.
    auto started = std::chrono::steady_clock::now();
    auto outcome = wait(setup(30s, LivenessCallback([current] { return current->load(); })), host);
    ASSERT_TRUE(host->wait_for_held(1));
    current->store(false); // nothing announces this; only the tick can notice it
    EXPECT_EQ(get(outcome), std::unexpected(WaitStatus::stopped));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the wait ran on to its deadline";
    EXPECT_TRUE(host->release(9));
    ASSERT_TRUE(drained.wait_for_count(1));
    settle(runtime);
    EXPECT_EQ(drained.snapshot(), std::vector<int> { 9 });
}

TEST_F(WaitFixture, a_liveness_that_is_already_false_starts_nothing)
{
    auto host = answering_host(1);
    auto outcome = wait(setup(10s, LivenessCallback([] { return false; })), host);
    EXPECT_EQ(get(outcome), std::unexpected(WaitStatus::stopped));
    // The other early exit: the deadline equals the present time, which counts as reached, and the
    // outcome is expired rather than stopped. Both waits share the host, so its zero calls cover
    // both.
    auto expired = wait(setup(0ns), host);
    EXPECT_EQ(get(expired), std::unexpected(WaitStatus::expired));
    EXPECT_EQ(host->calls(), 0u);
    EXPECT_FALSE(flags->is_set(HostCallFlag::hostCall));
}

TEST_F(WaitFixture, a_second_host_call_while_one_is_in_flight_is_busy_and_starts_nothing)
{
    auto first = pending_host();
    auto first_outcome = wait(setup(10s), first);
    ASSERT_TRUE(first->wait_for_held(1));

    auto second = answering_host(2);
    auto second_outcome = wait(setup(10s), second);
    // The claim is refused while the first call holds the flag, so the second host must stay
    // uncalled. The refusal leaves the first wait intact: it still gets its 1.
    EXPECT_EQ(get(second_outcome), std::unexpected(WaitStatus::busy));
    EXPECT_EQ(second->calls(), 0u);

    EXPECT_TRUE(first->release(1));
    EXPECT_EQ(get(first_outcome), 1);
    EXPECT_TRUE(drained.snapshot().empty());

    // The flag is free again once the first call has ended.
    auto third = wait(setup(10s), answering_host(3));
    EXPECT_EQ(get(third), 3);
}

// The earlier of two limits wins. First the timings allow 10s and the outer deadline 50ms, so 50ms
// on the clock ends the wait; then the probe allows 40ms and the outer deadline 30s, so 40ms ends
// it. The 0ns lifetime in the setup must not count, or neither host would be called.
TEST_F(WaitFixture, the_probe_and_wait_task_deadlines_are_bounded_by_the_outer_deadline)
{
    WaitTimings timings;
    timings.probe = 10s;
    timings.wait_task = 10s;
    auto host = pending_host();
    auto outer = deadline_after(*clock, 50ms);
    auto outcome = start(runtime, host_wait_task<int>(setup(0ns), timings, outer, host->factory(), drained.callback()));
    host->wait_for_held(1);
    fake->advance(50ms);
    EXPECT_EQ(get(outcome), std::unexpected(WaitStatus::expired));
    EXPECT_TRUE(host->release(4));
    ASSERT_TRUE(drained.wait_for_count(1));

    timings.probe = 40ms;
    auto slow = pending_host();
    auto probe = start(runtime,
        host_probe_wait<int>(setup(0ns), timings, deadline_after(*clock, 30s), slow->factory(), drained.callback()));
    slow->wait_for_held(1);
    fake->advance(40ms);
    EXPECT_EQ(get(probe), std::unexpected(WaitStatus::expired));
    EXPECT_TRUE(slow->release(6));
    ASSERT_TRUE(drained.wait_for_count(2));
    EXPECT_EQ(drained.snapshot(), (std::vector<int> { 4, 6 }));
}

// One worker, so that the queue order decides what the waiting side sees first.
struct OrderedWaitFixture : ::testing::Test {
    framework::Runtime runtime { 1 };
    std::shared_ptr<HostCallFlags> flags = new_host_call_flag();
    DrainLog drained;
    std::shared_ptr<platform::FakeMonotonicClock> clock = std::make_shared<platform::FakeMonotonicClock>();
    asio::cancellation_signal cancel;
    // Can be fulfilled once, and its future can be taken once, so a test can call
    // start_droppable_wait a single time.
    std::promise<bool> dropped;

    // A host task on `host` and a waiting side that `cancel` drops; answers the stop
    // the host task watches and whether the waiting side ended by an exception.
    std::pair<StopReceiver, std::future<bool>> start_droppable_wait(std::shared_ptr<ScriptedHost> const& host)
    {
        auto [stop, stop_receiver] = new_stop_signal();
        // The extra receivers are taken from the stop sender before it moves into the waiting
        // side, which owns it from then on.
        auto stop_view = stop.receiver();
        auto [sender, receiver] = new_delivery_channel<int>();
        auto const deadline = deadline_after(*clock, 30s);
        auto liveness = LivenessCallback::always_true();
        // The claim has to succeed, so the hostCall flag must be free when this is called. The
        // claim goes to the host task, not to the waiter, which is why the flag can stay set after
        // the waiter has given up.
        spawn_host_task(runtime.executor(),
            LazyFactoryFuture<int>(deadline, stop.receiver(), liveness, host->factory(), drained.callback(),
                std::move(sender), *claim_host_call_flag(flags, HostCallFlag::hostCall), clock));
        // Emitting on the bound slot cancels the waiting coroutine, which then ends by an
        // exception, so a non-null error means that the waiter was dropped.
        asio::co_spawn(runtime.executor(),
            await_delivery<int>(std::move(stop), std::move(stop_receiver), liveness, deadline, std::move(receiver), clock,
                WaitTimings {}.tick),
            asio::bind_cancellation_slot(cancel.slot(), [this](std::exception_ptr error, WaitOutcome<int>) {
                dropped.set_value(error != nullptr);
            }));
        return { std::move(stop_view), dropped.get_future() };
    }
};

TEST_F(OrderedWaitFixture, a_value_in_the_same_instant_as_the_deadline_expires_and_drains)
{
    auto host = pending_host();
    auto const deadline = deadline_after(*clock, 1s);
    auto outcome = start(runtime,
        host_call_wait<int>(WaitSetup { flags, deadline, LivenessCallback::always_true(), clock }, host->factory(),
            drained.callback()));
    ASSERT_TRUE(host->wait_for_held(1));
    settle(runtime); // let the waiting side settle into its wait

    // On the one worker: the host's answer is sent (the host task still sees a live
    // wait), and the clock reaches the deadline before the waiting side runs again.
    auto script = start(runtime, [](std::shared_ptr<ScriptedHost> host, std::shared_ptr<platform::FakeMonotonicClock> clock,
                                     Deadline deadline) -> asio::awaitable<int> {
        // On the queue, release() puts the host task first and the post puts this script behind
        // it. The host task delivers 8, which queues the waiter last; the script then sets the
        // clock, and the waiter finds both a value and a reached deadline.
        EXPECT_TRUE(host->release(8));
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        clock->set(deadline);
        co_return 0;
    }(host, clock, deadline));
    get(script);
    // The deadline beats a value that arrives with it, and the value goes to the drain, not to the
    // caller.
    EXPECT_EQ(get(outcome), std::unexpected(WaitStatus::expired));
    ASSERT_TRUE(drained.wait_for_count(1));
    EXPECT_EQ(drained.snapshot(), std::vector<int> { 8 });
}

TEST_F(OrderedWaitFixture, a_wait_without_a_tick_wakes_when_the_clock_is_moved_to_its_deadline)
{
    auto [stop, stop_receiver] = new_stop_signal();
    auto const deadline = deadline_after(*clock, 1s);
    auto woken = start(runtime,
        [](StopReceiver stop, Deadline deadline, std::shared_ptr<platform::FakeMonotonicClock> clock) -> asio::awaitable<WaitWake> {
            StopDeadlineOrValueWait<> wait(co_await asio::this_coro::executor, stop, deadline, *clock);
            // With no tick, just the stop or the clock can wake the wait, and nothing sets the
            // stop before it wakes: 999ms leaves it asleep and one more millisecond makes the full
            // 1s.
            co_return (co_await wait.next(std::nullopt)).wake;
        }(stop_receiver, deadline, clock));
    settle(runtime);
    clock->advance(999ms);
    settle(runtime);
    EXPECT_EQ(woken.wait_for(0s), std::future_status::timeout) << "woke before its deadline";
    clock->advance(1ms);
    EXPECT_EQ(get(woken), WaitWake::expired);
}

// Builds a wait by hand so that the test keeps a view of its stop signal.
struct HandWait {
    StopReceiver stop_view;
    asio::cancellation_signal cancel;
    std::future<bool> finished; // true when the waiting side ended by being dropped
};

TEST_F(OrderedWaitFixture, a_dropped_waiting_side_stops_the_wait_and_the_pending_answer_drains)
{
    auto host = pending_host();
    auto [stop_view, finished] = start_droppable_wait(host);
    ASSERT_TRUE(host->wait_for_held(1));
    settle(runtime);
    EXPECT_FALSE(*stop_view.borrow());

    // Posted to the one worker, since a cancellation signal must not be emitted while the
    // coroutine it reaches is running on another thread.
    asio::post(runtime.executor(), [this] { cancel.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(finished.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(finished.get());
    // The dropped waiter has set the stop, yet the host's call goes on; its answer of 3 then finds
    // no waiter and drains.
    EXPECT_TRUE(*stop_view.borrow());

    EXPECT_TRUE(host->release(3));
    ASSERT_TRUE(drained.wait_for_count(1));
    settle(runtime);
    EXPECT_EQ(drained.snapshot(), std::vector<int> { 3 });
    EXPECT_FALSE(flags->is_set(HostCallFlag::hostCall));
}

TEST_F(OrderedWaitFixture, a_message_left_in_the_channel_by_a_dropped_waiter_drains_once)
{
    auto host = pending_host();
    auto finished = start_droppable_wait(host).second;
    ASSERT_TRUE(host->wait_for_held(1));
    settle(runtime);

    // The answer is queued first, so the host task delivers into the channel before
    // the waiting side runs and finds itself dropped.
    asio::post(runtime.executor(), [&] {
        // Both calls sit in one handler on the one worker, so neither the host task nor the waiter
        // can run between them. The value 12 reaches a channel whose waiter is already cancelled,
        // and ending the message left there drains it.
        EXPECT_TRUE(host->release(12));
        cancel.emit(asio::cancellation_type::terminal);
    });
    ASSERT_EQ(finished.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(finished.get());
    ASSERT_TRUE(drained.wait_for_count(1));
    settle(runtime);
    EXPECT_EQ(drained.snapshot(), std::vector<int> { 12 });
}

TEST_F(OrderedWaitFixture, a_host_task_that_finds_the_wait_stopped_never_calls_the_factory)
{
    auto host = answering_host(1);
    auto [stop, stop_receiver] = new_stop_signal();
    auto [sender, receiver] = new_delivery_channel<int>();
    // The stop arrives while the host task's first check asks for liveness.
    auto stopper = std::make_shared<StopSender>(std::move(stop));
    // Answering true rules out liveness as the cause, so the stopped status has to come from the
    // stop signal set inside the call.
    LivenessCallback liveness([stopper] { stopper->stop(); return true; });
    spawn_host_task(runtime.executor(),
        LazyFactoryFuture<int>(deadline_after(*clock, 30s), stop_receiver, liveness, host->factory(), drained.callback(),
            std::move(sender), *claim_host_call_flag(flags, HostCallFlag::hostCall), clock));
    // Reads the channel directly, with no waiting side, to see the message the host task itself
    // sends: an Ended with its reason, rather than a channel that just closes.
    auto message = start(runtime, receiver.receive());
    auto got = get(message);
    ASSERT_TRUE(got);
    ASSERT_TRUE(std::holds_alternative<Ended>(*got));
    EXPECT_EQ(std::get<Ended>(*got).status, WaitStatus::stopped);
    EXPECT_EQ(host->calls(), 0u);
    EXPECT_FALSE(flags->is_set(HostCallFlag::hostCall));
}

TEST_F(OrderedWaitFixture, a_host_task_dropped_without_sending_closes_the_wait)
{
    auto [stop, stop_receiver] = new_stop_signal();
    auto [sender, receiver] = new_delivery_channel<int>();
    auto outcome = start(runtime,
        await_delivery<int>(std::move(stop), std::move(stop_receiver), LivenessCallback::always_true(),
            deadline_after(*clock, 30s), std::move(receiver), clock, WaitTimings {}.tick));
    settle(runtime);
    { auto gone = std::move(sender); }
    // The clock does not move and the liveness stays true, so closed can come only from the
    // dropped sender.
    EXPECT_EQ(get(outcome), std::unexpected(WaitStatus::closed));
}

TEST_F(WaitFixture, a_retire_drain_absorbs_the_answer_and_a_second_one_spawns_nothing)
{
    // Two logs tell the endings apart: an answer in time goes to delivered, and one that comes
    // after the waiter gave up goes to drained.
    DrainLog delivered;
    auto host = pending_host();
    ASSERT_TRUE(spawn_retire_drain<int>(runtime.executor(), flags, 10s, host->factory(), drained.callback(),
        delivered.callback(), clock, WaitTimings {}.tick));
    ASSERT_TRUE(host->wait_for_held(1));
    EXPECT_TRUE(flags->is_set(HostCallFlag::retireDrain));
    EXPECT_FALSE(flags->is_set(HostCallFlag::hostCall)) << "a drain leaves host calls free";

    auto second = answering_host(2);
    // The first drain still holds the retireDrain flag, so this returns false and the second host
    // stays uncalled.
    EXPECT_FALSE(spawn_retire_drain<int>(runtime.executor(), flags, 10s, second->factory(), drained.callback(),
        delivered.callback(), clock, WaitTimings {}.tick));
    EXPECT_EQ(second->calls(), 0u);

    EXPECT_TRUE(host->release(7));
    ASSERT_TRUE(delivered.wait_for_count(1));
    EXPECT_EQ(delivered.snapshot(), std::vector<int> { 7 });
    EXPECT_TRUE(drained.snapshot().empty());
}

TEST_F(WaitFixture, a_retire_drain_whose_host_answers_late_still_reaches_the_drain)
{
    DrainLog delivered;
    auto host = pending_host();
    ASSERT_TRUE(spawn_retire_drain<int>(runtime.executor(), flags, 5s, host->factory(), drained.callback(),
        delivered.callback(), clock, WaitTimings {}.tick));
    ASSERT_TRUE(host->wait_for_held(1));
    fake->advance(5s); // wakes the waiting side, which gives up
    EXPECT_TRUE(host->release(11));
    ASSERT_TRUE(drained.wait_for_count(1));
    settle(runtime);
    EXPECT_EQ(drained.snapshot(), std::vector<int> { 11 });
    EXPECT_TRUE(delivered.snapshot().empty());
    EXPECT_FALSE(flags->is_set(HostCallFlag::retireDrain));
}

TEST(WaitShutdown, a_runtime_shut_down_mid_wait_stops_the_wait_and_frees_the_flag)
{
    auto flags = new_host_call_flag();
    DrainLog drained;
    auto host = pending_host();
    auto current = std::make_shared<std::atomic<bool>>(true);
    // Kept outside the inner block so that the stop can be read after the runtime is destroyed;
    // optional because the signal itself is made inside the block.
    std::optional<StopReceiver> stop_view;
    {
        framework::Runtime runtime(2);
        auto [stop, stop_receiver] = new_stop_signal();
        stop_view = stop.receiver();
        auto [sender, receiver] = new_delivery_channel<int>();
        auto clock = platform::system_monotonic_clock();
        auto const deadline = deadline_after(*clock, 30s);
        auto liveness = LivenessCallback::always_true();
        spawn_host_task(runtime.executor(),
            LazyFactoryFuture<int>(deadline, stop.receiver(), liveness, host->factory(), drained.callback(),
                std::move(sender), *claim_host_call_flag(flags, HostCallFlag::hostCall), clock));
        // The handles are parameters, so the coroutine frame owns them and destroying the frame
        // ends the stop sender with it.
        framework::spawn_detached(runtime.executor(), [](StopSender stop, StopReceiver receiver, LivenessCallback liveness, Deadline deadline,
                          DeliveryReceiver<int> delivery, ClockHandle clock) -> asio::awaitable<void> {
            (void)co_await await_delivery<int>(std::move(stop), std::move(receiver), std::move(liveness), deadline,
                std::move(delivery), std::move(clock), WaitTimings {}.tick);
        }(std::move(stop), std::move(stop_receiver), liveness, deadline, std::move(receiver), clock));
        ASSERT_TRUE(host->wait_for_held(1));
        // Both sides must be suspended in their waits before the block ends and the runtime is
        // destroyed; otherwise the checks below could pass without a wait having been cut short.
        settle(runtime);
    }
    EXPECT_TRUE(*stop_view->borrow());
    EXPECT_FALSE(flags->is_set(HostCallFlag::hostCall));
    // The host's pending answer has nowhere to go now; it ends with the host.
    EXPECT_TRUE(drained.snapshot().empty());
}

TEST(DeliverySlots, each_value_ends_exactly_once)
{
    int drained = -1;
    // Counted apart from the value, since a value drained twice would look the same as one drained
    // once.
    int drains = 0;
    auto drain = [&](int value) { drained = value; ++drains; };

    {
        DeliverySlot<int> slot(1, drain);
        EXPECT_EQ(take_delivery(std::move(slot)), 1);
    }
    EXPECT_EQ(drains, 0) << "a taken value never drains";

    { DeliverySlot<int> slot(2, drain); }
    EXPECT_EQ(drains, 1);
    EXPECT_EQ(drained, 2);

    {
        DeliveryMessage<int> message = Delivered<int> { DeliverySlot<int>(3, drain) };
        // The move must empty the source. The count stands at 1 here, so one drain makes it 2; if
        // both messages still held the value, it would be 3.
        DeliveryMessage<int> moved = std::move(message);
    }
    EXPECT_EQ(drains, 2) << "a moved message drains once, from where it ended";
    EXPECT_EQ(drained, 3);

    { DeliveryMessage<int> ended = Ended { WaitStatus::expired }; }
    EXPECT_EQ(drains, 2);

    auto owned = std::make_shared<int>(4);
    // The weak pointer expires only when the slot has destroyed its value, which shows that the
    // value did not leak.
    std::weak_ptr<int> watch = owned;
    { DeliverySlot<std::shared_ptr<int>> slot(std::move(owned), std::nullopt); }
    EXPECT_TRUE(watch.expired()) << "without a drain the value is dropped";
}

TEST(DeliverySlotsDeathTest, a_second_take_is_a_program_fault)
{
    // Moving a slot empties it, so taking from the new slot works and taking from the old one ends
    // the process. The block runs in a child process, so the test itself lives on.
    EXPECT_DEATH(
        {
            DeliverySlot<int> slot(1, std::nullopt);
            DeliverySlot<int> moved(std::move(slot));
            (void)take_delivery(std::move(moved));
            (void)take_delivery(std::move(slot));
        },
        "delivery is consumed once");
}

} // namespace

namespace {

// Counts the calls that returned their own index. Each round needs the flag free again; if it were
// still claimed, the outcome would be busy and add 0. The shared pointers are taken by value
// because the coroutine frame outlives the caller's statement.
asio::awaitable<int> run_waits_in_sequence(std::shared_ptr<HostCallFlags> flags, ClockHandle clock, int count)
{
    int delivered = 0;
    for (int i = 0; i < count; ++i) {
        auto host = answering_host(i);
        // Named, not a braced temporary inside the co_await: see WaitSetup.
        WaitSetup setup { flags, deadline_after(*clock, 10s), LivenessCallback::always_true(), clock };
        auto outcome = co_await host_call_wait<int>(std::move(setup), host->factory(), std::nullopt);
        delivered += outcome == i;
    }
    co_return delivered;
}

TEST_F(WaitFixture, one_task_can_run_many_host_calls_one_after_another)
{
    // The task goes from one call to the next with no settling between them, so 200 shows that the
    // flag was free again each time.
    auto delivered = start(runtime, run_waits_in_sequence(flags, clock, 200));
    EXPECT_EQ(get(delivered), 200);
}

} // namespace
