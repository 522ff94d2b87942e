/*
 * Reads a fresh HandoffBroker through its accessors in each test: first the values it starts with,
 * then what still answers once its host lock is poisoned. No host call is started, so no runtime
 * is needed.
 */
#include "core/handoff/broker.hpp"

#include <gtest/gtest.h>

#include <memory>

using namespace core::handoff;

namespace {

struct Host {
    int id = 0;
};
struct State {
    int operations = 0;
};

} // namespace

TEST(HandoffBroker, starts_without_a_host_on_the_start_up_services)
{
    HandoffBroker<State, Host> broker;
    EXPECT_EQ(broker.current_host().value(), nullptr);
    EXPECT_FALSE(broker.services().host_clock->reading()) << "no host clock on this platform";
    EXPECT_FALSE(broker.services().executor);
    EXPECT_EQ(broker.services().timings.wait_task, std::chrono::seconds(12));
    EXPECT_FALSE(broker.host_call_flags()->is_set(core::mobile_wait::HostCallFlag::hostCall));
    EXPECT_FALSE(broker.host_call_flags()->is_set(core::mobile_wait::HostCallFlag::retireDrain));
    EXPECT_EQ((*broker.state().lock())->operations, 0);
}

TEST(HandoffBroker, a_poisoned_host_lock_is_an_answer_and_leaves_the_state_usable)
{
    HandoffBroker<State, Host> broker;
    **broker.host().lock() = std::make_shared<Host>(Host { 4 });
    EXPECT_EQ(broker.current_host().value()->id, 4);
    broker.host().poison();
    // An empty slot is a success that holds nullptr, as the test above shows; a poisoned lock
    // gives no value at all.
    EXPECT_FALSE(broker.current_host());
    EXPECT_TRUE(broker.state().lock());
}

