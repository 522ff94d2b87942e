// The file broker with the figures production runs with, on a clock the test moves.
#include "files_fixture.hpp"

#include <chrono>

using namespace files_test;
using namespace std::chrono_literals;

TEST_F(FilesTest, an_operation_lives_180_s)
{
    auto clock = std::make_shared<platform::FakeMonotonicClock>();
    start({ .clock = clock });
    (void)begin();
    auto const live = [&] { return bool((*lock_now())->current); };
    clock->advance(180s - 1ns);
    EXPECT_TRUE(settles(live));
    clock->advance(1ns);
    EXPECT_TRUE(settles([&] { return !live(); }));
}
