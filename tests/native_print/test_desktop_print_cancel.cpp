// A desktop print cancel answers from the broker's operation, its recent queue and
// the shape of the id. No command creates an operation here, so tests put one in.

#include "core/native_print/native_print.hpp"

#include <gtest/gtest.h>

using namespace core;
using namespace core::mobile_wait;
using namespace core::desktop_print;
using namespace std::chrono_literals;

namespace {

constexpr char a[] = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr char b[] = "1d2c3b4a-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
// Not shaped like a UUID, so by its shape alone it answers notFound, where the two ids above
// answer unknown.
constexpr char not_uuid[] = "print-7";

// Gives each test its own broker on a fake clock, and keeps a hold on the operation's stop signal
// and cancelled flag so both can be read after the broker has dropped the operation.
struct DesktopCancel : ::testing::Test {
    std::shared_ptr<platform::FakeMonotonicClock> clock = std::make_shared<platform::FakeMonotonicClock>();
    NativePrintBroker broker { clock };
    std::optional<StopReceiver> stop;
    std::shared_ptr<std::atomic<bool>> cancelled;

    // Installs an operation that expires 60 seconds after the fake clock's current time. A second
    // call replaces the operation and the two handles kept here.
    void put(std::string id, PrintSubmission submission = PrintSubmission::notSubmitted)
    {
        auto [sender, receiver] = new_stop_signal();
        stop = receiver;
        PrintOperation operation { std::move(id), clock->now().plus(60s), std::make_shared<std::atomic<bool>>(false),
            std::move(sender), submission };
        // Has to come before the move below, which empties the operation.
        cancelled = operation.cancelled;
        (*broker.state().lock())->current = std::move(operation);
    }
    // The lock is a temporary that lives until the full expression ends, so it is held for the
    // whole cancel and free again for the next helper.
    PrintCancelReceipt cancel(std::string_view id) { return cancel_print_operation(**broker.state().lock(), id, *clock); }
    bool holds_operation() { return (*broker.state().lock())->current.has_value(); }
};

} // namespace

TEST_F(DesktopCancel, a_live_operation_of_another_id_stays_and_its_own_id_takes_it_out_once)
{
    put(a);
    // Another id neither touches nor stops the operation. The answer comes from the shape of b.
    EXPECT_EQ(cancel(b), (PrintCancelReceipt { CancelStatus::unknown, true }));
    EXPECT_TRUE(holds_operation());
    EXPECT_FALSE(stop_requested(*stop));
    EXPECT_EQ(cancel(a), (PrintCancelReceipt { CancelStatus::cancelled, false }));
    EXPECT_FALSE(holds_operation());
    EXPECT_TRUE(stop_requested(*stop));
    EXPECT_TRUE(cancelled->load());
    EXPECT_EQ(cancel(a), (PrintCancelReceipt { CancelStatus::unknown, true })) << "now from the id's shape";
}

TEST_F(DesktopCancel, an_operation_that_may_have_submitted_answers_unknown)
{
    put(not_uuid, PrintSubmission::mayHaveSubmitted);
    // The id's shape would give notFound, so unknown can only come from the operation's submission
    // state.
    EXPECT_EQ(cancel(not_uuid), (PrintCancelReceipt { CancelStatus::unknown, true }));
}

TEST_F(DesktopCancel, a_dead_operation_is_taken_out_and_stopped_whatever_the_id)
{
    put(a);
    // Exactly the lifetime set by put(): reaching the deadline already counts as expired.
    clock->advance(60s);
    EXPECT_EQ(cancel(not_uuid), (PrintCancelReceipt { CancelStatus::notFound, false }));
    EXPECT_FALSE(holds_operation());
    EXPECT_TRUE(stop_requested(*stop));

    put(a);
    // The flag is shared with the operation inside the broker, so setting it here cancels that
    // one.
    cancelled->store(true);
    EXPECT_EQ(cancel(a), (PrintCancelReceipt { CancelStatus::unknown, true })) << "a cancelled one is dead: the id decides";
    EXPECT_FALSE(holds_operation());
}

TEST_F(DesktopCancel, the_recent_queue_decides_before_the_id_shape_and_is_never_changed)
{
    (*broker.state().lock())->recent = { { not_uuid, true }, { a, false }, { a, true } };
    // The queue's true entry overrides the notFound that this id's shape would give.
    EXPECT_EQ(cancel(not_uuid), (PrintCancelReceipt { CancelStatus::unknown, true }));
    // The reverse case: the shape of a would give unknown, but its first entry says false and wins
    // over the later true one.
    EXPECT_EQ(cancel(a), (PrintCancelReceipt { CancelStatus::notFound, false })) << "the oldest entry decides";
    EXPECT_EQ((*broker.state().lock())->recent.size(), 3u);
}
