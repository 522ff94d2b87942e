// The waits' re-check period. It runs on the steady clock, so no test clock can
// show it; the figure itself is what production waits with.
#include "core/native_mobile_wait/wait_timings.hpp"

#include <gtest/gtest.h>

#include <chrono>

TEST(WaitTimings, a_waiting_side_re_checks_every_5_ms)
{
    EXPECT_EQ(core::mobile_wait::WaitTimings {}.tick, std::chrono::milliseconds(5));
}
