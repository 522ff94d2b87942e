/*
 * Tests the runtime's two channels: a watch, which holds the latest value for several receivers,
 * and a oneshot, which carries one value from one sender to one receiver. Receiving coroutines run
 * on a pool of workers while the test thread sends or drops the other end, then reads the result
 * through a future. Receivers go into the coroutines as parameters, since a lambda's captures
 * would die with the lambda at the end of the statement while the coroutine frame lives on.
 */
#include "framework/oneshot.hpp"
#include "framework/testing/runtime_idle.hpp"
#include "framework/watch.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Counts how many instances end while holding something.
struct Tracked {
    std::shared_ptr<std::atomic<int>> ended;
    Tracked(std::shared_ptr<std::atomic<int>> counter)
        : ended(std::move(counter))
    {
    }
    // The defaulted move leaves the source's pointer null, so a value that passes through several
    // hands is counted once, where it finally ends.
    Tracked(Tracked&& other) noexcept = default;
    ~Tracked()
    {
        if (ended)
            ++*ended;
    }
};

// A runtime of three workers, and a way to run a task on it for its result.
struct Pool {
    framework::Runtime runtime { 3 };
    // Every task has run as far as it can: it is suspended in its wait or done.
    bool settled() { return framework::testing::wait_until_idle(runtime); }
    // The future becomes ready when the coroutine ends, and an exception it throws is rethrown by
    // get(). The completion handler keeps the shared promise alive after run() has returned.
    template <class T>
    std::future<T> run(asio::awaitable<T> task)
    {
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        asio::co_spawn(runtime.executor(), std::move(task), [promise](std::exception_ptr e, T value) {
            if (e)
                promise->set_exception(e);
            else
                promise->set_value(std::move(value));
        });
        return future;
    }
};

TEST(Watch, receivers_see_the_latest_value_and_wake_on_change)
{
    Pool pool;
    auto [sender, receiver] = framework::Watch<int>::channel(0);
    EXPECT_EQ(*receiver.borrow(), 0);
    EXPECT_FALSE(receiver.has_changed());

    auto second = sender.subscribe();
    auto woke = pool.run([](framework::Watch<int>::Receiver r) -> asio::awaitable<int> {
        co_await r.changed();
        co_return r.value();
    }(second));
    // The task must be suspended in changed() before the send; otherwise it could find 7 on
    // arrival and the wake would go untested.
    ASSERT_TRUE(pool.settled());
    EXPECT_EQ(woke.wait_for(0s), std::future_status::timeout);
    sender.send(7);
    ASSERT_EQ(woke.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(woke.get(), 7);
    // Each receiver keeps its own seen mark: the task's changed() on its copy leaves this one
    // unseen until mark_seen().
    EXPECT_TRUE(receiver.has_changed());
    receiver.mark_seen();
    EXPECT_FALSE(receiver.has_changed());
    EXPECT_EQ(receiver.value(), 7);
}

TEST(Watch, a_gone_sender_ends_the_wait_after_the_last_value_is_seen)
{
    Pool pool;
    auto [sender, receiver] = framework::Watch<bool>::channel(false);
    auto changes = pool.run([](framework::Watch<bool>::Receiver r) -> asio::awaitable<int> {
        int seen = 0;
        while (co_await r.changed())
            ++seen;
        co_return seen;
    }(receiver));
    sender.send(true);
    // Lets the task count the change before the sender goes, so the loop then ends on a false from
    // changed() with at least one change seen.
    ASSERT_TRUE(pool.settled());
    { auto gone = std::move(sender); }
    ASSERT_EQ(changes.wait_for(5s), std::future_status::ready);
    EXPECT_GE(changes.get(), 1);
    EXPECT_TRUE(receiver.value());
    EXPECT_FALSE(receiver.sender_alive());
}

TEST(Oneshot, a_value_sent_after_the_receiver_is_gone_comes_back)
{
    auto counter = std::make_shared<std::atomic<int>>(0);
    auto [sender, receiver] = framework::oneshot::channel<Tracked>();
    receiver.close();
    EXPECT_TRUE(sender.is_closed());
    auto back = std::move(sender).send(Tracked(counter));
    ASSERT_FALSE(back);
    EXPECT_EQ(*counter, 0) << "the value is the sender's to end";
    { auto value = std::move(back.error()); }
    EXPECT_EQ(*counter, 1);
}

TEST(Oneshot, dropping_the_receiver_ends_a_value_still_inside)
{
    auto counter = std::make_shared<std::atomic<int>>(0);
    auto [sender, receiver] = framework::oneshot::channel<Tracked>();
    ASSERT_TRUE(std::move(sender).send(Tracked(counter)));
    EXPECT_EQ(*counter, 0);
    { auto gone = std::move(receiver); }
    EXPECT_EQ(*counter, 1);
}

TEST(Oneshot, dropping_the_sender_without_sending_closes_the_channel)
{
    Pool pool;
    auto [sender, receiver] = framework::oneshot::channel<int>();
    EXPECT_TRUE(std::holds_alternative<framework::oneshot::Empty>(receiver.try_receive()));
    auto got = pool.run([](framework::oneshot::Receiver<int> r) -> asio::awaitable<std::optional<int>> {
        co_return co_await r.receive();
    }(std::move(receiver)));
    ASSERT_TRUE(pool.settled());
    { auto gone = std::move(sender); }
    ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(got.get(), std::nullopt);
}

TEST(Oneshot, a_value_from_another_thread_reaches_the_waiting_receiver_once)
{
    Pool pool;
    // No settling here: the send may come before or after the receiver starts to wait, and 200
    // rounds give both orders a chance.
    for (int round = 0; round < 200; ++round) {
        auto [sender, receiver] = framework::oneshot::channel<int>();
        auto got = pool.run([](framework::oneshot::Receiver<int> r) -> asio::awaitable<std::optional<int>> {
            auto first = co_await r.receive();
            // After the one value the channel must read as closed; -1 can match no round, as those
            // run from 0 to 199.
            if (!std::holds_alternative<framework::oneshot::Closed>(r.try_receive()))
                co_return -1;
            co_return first;
        }(std::move(receiver)));
        std::thread([s = std::move(sender), round]() mutable { (void)std::move(s).send(round); }).join();
        ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
        ASSERT_EQ(got.get(), round);
    }
}

} // namespace
