/*
 * Pins the locking rules of PoisonableMutex: lock and try_lock give either a guard or a refusal,
 * and once a guard is destroyed by an escaping exception, or poison() is called, later attempts
 * are refused.
 */
#include "framework/poisonable_mutex.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <stdexcept>

using framework::PoisonableMutex;

TEST(PoisonableMutex, a_holder_leaving_by_an_exception_poisons_it)
{
    PoisonableMutex<int> mutex(1);
    {
        // The result wraps a guard that wraps the value, hence the two stars. The block ends the
        // guard's life before the next lock, which would otherwise wait on its own thread.
        auto guard = mutex.lock();
        ASSERT_TRUE(guard);
        **guard = 2;
    }
    EXPECT_EQ(**mutex.lock(), 2);
    try {
        auto guard = mutex.lock();
        throw std::runtime_error("midway");
    } catch (std::runtime_error const&) {
    }
    EXPECT_FALSE(mutex.lock());
    EXPECT_FALSE(mutex.lock()) << "poisoned stays poisoned, and the failed lock released the mutex";
}

TEST(PoisonableMutex, tests_can_poison_it_on_purpose)
{
    PoisonableMutex<int> mutex(0);
    mutex.poison();
    EXPECT_FALSE(mutex.lock());
}

TEST(PoisonableMutex, try_lock_answers_the_guard_would_block_or_poisoned_without_waiting)
{
    PoisonableMutex<int> mutex(7);
    {
        auto guard = mutex.try_lock();
        ASSERT_TRUE(guard);
        EXPECT_EQ(**guard, 7);
        // std::mutex::try_lock from the owning thread is undefined, so ask from another.
        auto other = std::async(std::launch::async, [&] {
            auto again = mutex.try_lock();
            return again ? std::nullopt : std::optional(again.error());
        });
        EXPECT_EQ(other.get(), framework::TryLockRefusal::WouldBlock);
    }
    EXPECT_TRUE(mutex.try_lock()) << "a released guard frees the mutex";
    mutex.poison();
    auto poisoned = mutex.try_lock();
    // Poisoned must be told apart from WouldBlock: waiting can cure the second but not the first.
    ASSERT_FALSE(poisoned);
    EXPECT_EQ(poisoned.error(), framework::TryLockRefusal::Poisoned);
    EXPECT_FALSE(mutex.lock()) << "the refused try_lock released the mutex again";
}
