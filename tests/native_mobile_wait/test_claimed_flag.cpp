/*
 * Tests that a claim on a flag byte survives being moved, keeps its owner alive, and runs its
 * release hook once, after the byte is cleared.
 */
#include "core/native_mobile_wait/claimed_flag.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

using namespace core::mobile_wait;

TEST(ClaimedFlag, a_moved_claim_holds_the_byte_and_its_owner_until_its_one_release)
{
    struct Owner {
        FlagByte byte { 0 };
        int released_with_byte_clear = 0;
    };
    auto owner = std::make_shared<Owner>();
    std::weak_ptr<Owner> watch = owner;
    // Adds 1 when the byte is already clear and 100 when it is not, so a total of exactly 1 proves
    // one hook call in the right order; two good calls would give 2.
    auto after = [](void* raw) {
        auto& o = *static_cast<Owner*>(raw);
        o.released_with_byte_clear += o.byte.load() == 0 ? 1 : 100;
    };
    std::optional<ClaimedFlag> moved;
    {
        auto claim = ClaimedFlag::claim(owner, owner->byte, after);
        ASSERT_TRUE(claim);
        moved.emplace(std::move(*claim));
    } // the moved-from claim ends here and must leave the byte to the new holder
    auto* raw = owner.get();
    owner.reset();
    ASSERT_FALSE(watch.expired()) << "the claim keeps its owner alive";
    EXPECT_FALSE(ClaimedFlag::claim(raw->byte)) << "still claimed";
    EXPECT_EQ(raw->released_with_byte_clear, 0);

    // Takes a strong reference first, so the owner can still be read once the claim has let go of
    // it.
    owner = watch.lock();
    moved->release();
    EXPECT_EQ(owner->released_with_byte_clear, 1) << "the hook runs once, after the byte is clear";
    moved.reset();
    EXPECT_EQ(owner->released_with_byte_clear, 1);
    EXPECT_TRUE(ClaimedFlag::claim(owner->byte));
}

