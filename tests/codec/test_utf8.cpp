/*
 * Checks the UTF-8 helpers at the edges of their ranges. Single steps are compared with a table,
 * the walk over a text is watched through a callback, and appended code points are read back with
 * the step decoder. The control-character rule is tested at its limits and just beside them.
 */
#include "codec/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(Utf8, each_step_gives_the_scalar_value_or_the_maximal_ill_formed_subpart)
{
    // The step's fields are code point, length and well_formed. The length of an ill-formed step
    // covers only the bytes that could still begin a valid sequence: after E0 no 80 may follow, so
    // just the lead goes, while E4 B8 is a valid beginning and goes as two.
    struct {
        std::string bytes;
        codec::Utf8Step step;
    } const cases[] = {
        { "A", { U'A', 1, true } },
        { "\xC3\xA9", { U'é', 2, true } },
        { "\xE4\xB8\xAD", { U'中', 3, true } },
        { "\xF0\x9F\x98\x80", { U'\U0001F600', 4, true } },
        { "\xF4\x8F\xBF\xBF", { U'\U0010FFFF', 4, true } },
        { "\x80", { 0, 1, false } },              // a lone continuation byte
        { "\xC0\xAF", { 0, 1, false } },          // an overlong lead
        { "\xE0\x80\x80", { 0, 1, false } },      // overlong three-byte form
        { "\xED\xA0\x80", { 0, 1, false } },      // a surrogate
        { "\xF4\x90\x80\x80", { 0, 1, false } },  // beyond U+10FFFF
        { "\xF5", { 0, 1, false } },
        { "\xE4\xB8", { 0, 2, false } },          // truncated: both bytes go together
        { "\xF0\x9F\x98", { 0, 3, false } },
        { "\xE4\xB8\x41", { 0, 2, false } },      // the "A" starts the next step
    };
    for (auto const& c : cases) {
        auto const step = codec::decode_utf8_step(c.bytes);
        EXPECT_EQ(step.well_formed, c.step.well_formed) << c.bytes;
        EXPECT_EQ(step.length, c.step.length) << c.bytes;
        if (c.step.well_formed)
            EXPECT_EQ(step.code_point, c.step.code_point) << c.bytes;
    }
}

TEST(Utf8, walking_code_points_stops_when_asked_and_at_the_first_ill_formed_sequence)
{
    std::u32string seen;
    auto const collect = [&](char32_t c) {
        seen.push_back(c);
        return c != U'b';
    };
    // A stop asked for by the callback still returns true, and the "b" that caused it has been
    // seen; only ill-formed input gives false.
    EXPECT_TRUE(codec::for_each_code_point("a中b c", collect));
    EXPECT_EQ(seen, U"a中b");

    seen.clear();
    // The literal is split because "c" is a hexadecimal digit and would otherwise be read as part
    // of the escape.
    EXPECT_FALSE(codec::for_each_code_point("a\xFF" "c", collect));
    EXPECT_EQ(seen, U"a");
}

TEST(Utf8, appending_a_code_point_writes_what_the_decoder_reads_back)
{
    // The values sit on both sides of each change in length: 7F and 80, 7FF and 800, FFFF and
    // 10000, plus the lowest and highest code points.
    for (char32_t c : { U'\0', U'\x7F', U'\x80', U'\x7FF', U'\x800', U'\xFFFF', U'\U00010000', U'\U0010FFFF' }) {
        std::string out;
        codec::append_utf8(out, c);
        auto const step = codec::decode_utf8_step(out);
        EXPECT_TRUE(step.well_formed && step.length == out.size() && step.code_point == c) << std::hex << unsigned(c);
    }
}

TEST(Utf8, the_control_rule_covers_c0_delete_and_c1_and_nothing_beside)
{
    for (char32_t c : { U'\0', U'\x1F', U'\x7F', U'\x80', U'\x9F' })
        EXPECT_TRUE(codec::is_control_character(c)) << unsigned(c);
    // Space, "~" and A0 are the direct neighbours of the control ranges.
    for (char32_t c : { U' ', U'~', U'\xA0', U'中' })
        EXPECT_FALSE(codec::is_control_character(c)) << unsigned(c);
}
