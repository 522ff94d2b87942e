#include "core/native_mobile_wait/host_call_flags.hpp"
#include "core/native_mobile_wait/host_clock.hpp"
#include "core/native_mobile_wait/operation_id.hpp"
#include "core/native_mobile_wait/wait_status.hpp"
#include "core/native_export/export_ids.hpp"
#include "core/native_files/native_files_generation.hpp"
#include "core/native_lan/lan_ids.hpp"
#include "core/native_photos/photo_error.hpp"
#include "core/native_print_ios/print_ids.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using namespace core;
using namespace core::mobile_wait;
using namespace core::exporting;
using namespace core::print_ios;
using namespace core::photos;
using namespace core::lan;
using namespace core::files;

// One column per acceptance rule, in the order of the families' functions.
struct Accepts {
    bool v4;              // is_v4_operation_id
    bool canonical;       // parse_operation_id, parse_photo_operation_id
    bool exact_canonical; // parse_print_operation_id
    bool canonical_v4;    // is_canonical_v4_uuid
    bool strict_v4;       // parse_v4_operation_id
};

struct IdCase {
    char const* name;
    std::string text;
    Accepts expected;
};

std::string const v4 = "3f2b8c1e-9a4d-4c6b-8e2f-1a2b3c4d5e6f";

std::vector<IdCase> const id_cases = {
    { "canonical v4", v4, { true, true, true, true, true } },
    { "upper-case hex v4", "3F2B8C1E-9A4D-4C6B-8E2F-1A2B3C4D5E6F", { true, true, false, false, false } },
    { "one upper-case digit", "3f2b8c1e-9a4d-4c6b-8e2f-1a2b3c4d5e6F", { true, true, false, false, false } },
    { "simple form v4", "3f2b8c1e9a4d4c6b8e2f1a2b3c4d5e6f", { true, false, false, false, false } },
    { "braced v4", "{" + v4 + "}", { true, false, false, false, false } },
    { "urn v4", "urn:uuid:" + v4, { true, false, false, false, false } },
    { "urn v4 with upper-case prefix", "URN:UUID:" + v4, { true, false, false, false, false } },
    { "canonical v1", "3f2b8c1e-9a4d-1c6b-8e2f-1a2b3c4d5e6f", { false, true, true, false, false } },
    { "nil", "00000000-0000-0000-0000-000000000000", { false, false, false, false, false } },
    { "v4 with variant byte 0xC0", "3f2b8c1e-9a4d-4c6b-c02f-1a2b3c4d5e6f", { true, true, true, true, false } },
    { "v4 with variant byte 0xF0", "3f2b8c1e-9a4d-4c6b-f02f-1a2b3c4d5e6f", { true, true, true, true, false } },
    { "v4 with variant byte 0x7F", "3f2b8c1e-9a4d-4c6b-7f2f-1a2b3c4d5e6f", { true, true, true, true, false } },
    { "misplaced hyphen", "3f2b8c1e9-a4d-4c6b-8e2f-1a2b3c4d5e6f", { false, false, false, false, false } },
    { "non-hex digit", "3f2b8c1e-9a4d-4c6b-8e2f-1a2b3c4d5e6g", { false, false, false, false, false } },
    { "missing closing brace", "{" + v4 + ")", { false, false, false, false, false } },
    { "wrong urn prefix", "urn:uuix:" + v4, { false, false, false, false, false } },
    { "one character short", v4.substr(0, 35), { false, false, false, false, false } },
    { "trailing space", v4 + " ", { false, false, false, false, false } },
    { "empty", "", { false, false, false, false, false } },
    { "hyphenated form of 36 with sign", "+f2b8c1e-9a4d-4c6b-8e2f-1a2b3c4d5e6f", { false, false, false, false, false } },
};

TEST(OperationIds, each_family_applies_its_own_rule_to_every_form)
{
    for (auto const& c : id_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_v4_operation_id(c.text), c.expected.v4);
        EXPECT_EQ(parse_operation_id(c.text).has_value(), c.expected.canonical);
        EXPECT_EQ(parse_print_operation_id(c.text).has_value(), c.expected.exact_canonical);
        EXPECT_EQ(is_canonical_v4_uuid(c.text), c.expected.canonical_v4);
        EXPECT_EQ(parse_v4_operation_id(c.text).has_value(), c.expected.strict_v4);
    }
}

TEST(OperationIds, refusals_carry_code_one_and_the_family_text)
{
    auto const exported = parse_operation_id("nope");
    ASSERT_FALSE(exported);
    EXPECT_EQ(exported.error(), (IdRefusal { 1, "导出操作无效或已失效" }));
    auto const printed = parse_print_operation_id("3F2B8C1E-9A4D-4C6B-8E2F-1A2B3C4D5E6F");
    ASSERT_FALSE(printed);
    EXPECT_EQ(printed.error(), (IdRefusal { 1, "本次打印操作无效或已失效" }));
}

TEST(OperationIds, the_reader_yields_the_bytes_of_every_form)
{
    auto const expected = read_uuid(v4);
    ASSERT_TRUE(expected);
    EXPECT_EQ(expected->bytes[0], 0x3f);
    EXPECT_EQ(expected->bytes[15], 0x6f);
    for (auto const& text : { std::string("3f2b8c1e9a4d4c6b8e2f1a2b3c4d5e6f"), "{" + v4 + "}", "Urn:Uuid:" + v4,
             std::string("3F2B8C1E-9A4D-4C6B-8E2F-1A2B3C4D5E6F") })
        EXPECT_EQ(read_uuid(text), expected) << text;
    EXPECT_EQ(canonical_text(*expected), v4);
    EXPECT_EQ(parse_operation_id("3F2B8C1E-9A4D-4C6B-8E2F-1A2B3C4D5E6F").value(), *expected);
}

TEST(OperationIds, drawn_uuids_are_version_four_with_the_rfc_variant)
{
    platform::PatternRandomSource ones({ 0xFF });
    auto const all_ones = draw_v4_uuid_text(ones);
    EXPECT_EQ(all_ones, "ffffffff-ffff-4fff-bfff-ffffffffffff");
    platform::PatternRandomSource zeros({ 0x00 });
    EXPECT_EQ(draw_v4_uuid_text(zeros), "00000000-0000-4000-8000-000000000000");

    auto const a = draw_v4_uuid_text();
    auto const b = draw_v4_uuid_text();
    EXPECT_NE(a, b);
    EXPECT_TRUE(parse_v4_operation_id(a));
    EXPECT_TRUE(parse_v4_operation_id(b));
}

TEST(Generations, only_plain_decimal_texts_within_64_bits_pass)
{
    struct {
        char const* text;
        std::optional<std::uint64_t> expected;
    } const cases[] = {
        { "1", 1 },
        { "42", 42 },
        { "18446744073709551615", UINT64_MAX },
        { "0", std::nullopt },
        { "01", std::nullopt },
        { "", std::nullopt },
        { "184467440737095516150", std::nullopt }, // 21 digits
        { "18446744073709551616", std::nullopt },
        { "99999999999999999999", std::nullopt },
        { "+1", std::nullopt },
        { " 1", std::nullopt },
        { "1 ", std::nullopt },
        { "-1", std::nullopt },
        { "1e3", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto const got = parse_generation(c.text);
        if (c.expected) {
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, *c.expected);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), "操作代际无效");
        }
    }
}

TEST(Deadlines, a_deadline_equal_to_the_reading_has_passed)
{
    platform::Instant const deadline { 10, 500 };
    EXPECT_TRUE(deadline_has_passed(deadline, platform::Instant { 10, 500 }));
    EXPECT_TRUE(deadline_has_passed(deadline, platform::Instant { 10, 501 }));
    EXPECT_TRUE(deadline_has_passed(deadline, platform::Instant { 11, 0 }));
    EXPECT_FALSE(deadline_has_passed(deadline, platform::Instant { 10, 499 }));
    EXPECT_FALSE(deadline_has_passed(deadline, platform::Instant { 9, 999'999'999 }));
}

TEST(Deadlines, durations_carry_into_seconds_and_saturate)
{
    platform::Instant const start { 5, 900'000'000 };
    EXPECT_EQ(start.plus(std::chrono::milliseconds(200)), (platform::Instant { 6, 100'000'000 }));
    EXPECT_EQ(start.plus(std::chrono::seconds(180)), (platform::Instant { 185, 900'000'000 }));
    platform::Instant const late { UINT64_MAX, 0 };
    EXPECT_EQ(late.plus(std::chrono::seconds(2)), (platform::Instant { UINT64_MAX, 999'999'999 }));
    EXPECT_EQ((platform::Instant { 6, 100 }).since(start), std::chrono::nanoseconds(100'000'100));
    EXPECT_EQ(start.since(platform::Instant { 6, 0 }), std::chrono::nanoseconds(0));
}

struct CheckFixture : ::testing::Test {
    std::shared_ptr<platform::FakeMonotonicClock> clock = std::make_shared<platform::FakeMonotonicClock>();
    Deadline deadline = deadline_after(*clock, std::chrono::seconds(1));
    std::pair<StopSender, StopReceiver> stop = new_stop_signal();
};

TEST_F(CheckFixture, a_live_wait_answers_live_and_a_false_callback_answers_stopped)
{
    EXPECT_EQ(wait_state_check(stop.second, deadline, LivenessCallback::always_true(), *clock), WaitStatus::live);
    EXPECT_EQ(wait_state_check(stop.second, deadline, LivenessCallback([] { return false; }), *clock), WaitStatus::stopped);
}

TEST_F(CheckFixture, stopped_wins_over_expired_and_neither_calls_the_callback)
{
    std::atomic<int> calls = 0;
    LivenessCallback counting([&] { ++calls; return true; });
    clock->set(deadline);
    EXPECT_EQ(wait_state_check(stop.second, deadline, counting, *clock), WaitStatus::expired);
    stop.first.stop();
    EXPECT_EQ(wait_state_check(stop.second, deadline, counting, *clock), WaitStatus::stopped);
    EXPECT_EQ(calls, 0);
}

TEST_F(CheckFixture, a_stop_sent_while_the_callback_runs_wins_over_its_answer)
{
    LivenessCallback stopping([&] { stop.first.stop(); return true; });
    EXPECT_EQ(wait_state_check(stop.second, deadline, stopping, *clock), WaitStatus::stopped);
}

TEST_F(CheckFixture, a_deadline_passed_while_the_callback_runs_wins_over_its_answer)
{
    LivenessCallback ageing([&] { clock->set(deadline); return true; });
    EXPECT_EQ(wait_state_check(stop.second, deadline, ageing, *clock), WaitStatus::expired);
    LivenessCallback ageing_and_refusing([&] { clock->set(deadline); return false; });
    clock->set(platform::Instant { 1000, 0 });
    EXPECT_EQ(wait_state_check(stop.second, deadline, ageing_and_refusing, *clock), WaitStatus::expired);
}

TEST(HostCallFlags, a_byte_is_claimed_once_and_freed_by_its_guard)
{
    auto flags = new_host_call_flag();
    EXPECT_FALSE(flags->is_set(HostCallFlag::hostCall));
    EXPECT_FALSE(flags->is_set(HostCallFlag::retireDrain));
    {
        auto guard = claim_host_call_flag(flags, HostCallFlag::hostCall);
        ASSERT_TRUE(guard);
        EXPECT_FALSE(claim_host_call_flag(flags, HostCallFlag::hostCall));
        // The other byte is independent.
        EXPECT_TRUE(claim_host_call_flag(flags, HostCallFlag::retireDrain));
        EXPECT_TRUE(flags->is_set(HostCallFlag::hostCall));
    }
    EXPECT_FALSE(flags->is_set(HostCallFlag::hostCall));
    EXPECT_FALSE(flags->is_set(HostCallFlag::retireDrain));
}

TEST(HostClock, the_empty_clock_answers_nothing)
{
    auto clock = new_no_monotonic_clock();
    EXPECT_EQ(clock->reading(), std::nullopt);
    EXPECT_EQ(clock->first_unused(), 0u);
    EXPECT_EQ(clock->second_unused(), 0u);
}

TEST(SteadyClock, a_reading_is_reached_at_its_steady_time_and_one_beyond_its_range_never)
{
    platform::SteadyMonotonicClock const clock;
    auto const now = clock.now();
    auto const at = clock.steady_time_of(now.plus(std::chrono::seconds(2)));
    auto const expected = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    EXPECT_LT(at < expected ? expected - at : at - expected, std::chrono::milliseconds(500));
    EXPECT_EQ(clock.steady_time_of(now.plus(std::chrono::nanoseconds::max())), std::chrono::steady_clock::time_point::max());
    EXPECT_EQ(clock.steady_time_of(platform::Instant { UINT64_MAX, 0 }), std::chrono::steady_clock::time_point::max());
}

} // namespace
