#include "framework/poisonable_mutex.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using framework::PoisonableMutex;

TEST(PoisonableMutex, a_holder_leaving_by_an_exception_poisons_it)
{
    PoisonableMutex<int> mutex(1);
    {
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
