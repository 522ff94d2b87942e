/*
 * Feeds version texts to the parser and checks both outcomes: the parsed fields of a valid text
 * and the error message for an invalid one. Two tables hold the forms, and their checks print the
 * text, so a failing row can be told from the others.
 */
#include "framework/semver.hpp"

#include <gtest/gtest.h>

namespace {

using framework::SemVer;

TEST(SemVer, reads_the_program_version)
{
    auto const v = framework::parse_semver("2.1.1");
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(*v, (SemVer { .major = 2, .minor = 1, .patch = 1 }));
    EXPECT_TRUE(v->pre_release.empty());
    EXPECT_TRUE(v->build.empty());
}

TEST(SemVer, reads_valid_forms)
{
    // Fields a row leaves out keep their defaults, which is what 0.0.0 expects throughout. The
    // first hyphen alone separates: in 1.2.3----R-S the other three belong to the identifier.
    // Leading zeros are accepted in 001 after the plus, and in 01a, which is not a number.
    struct {
        char const* text;
        SemVer expected;
    } const cases[] = {
        { "0.0.0", {} },
        { "10.20.30", { .major = 10, .minor = 20, .patch = 30 } },
        { "1.0.0-alpha", { .major = 1, .pre_release = { "alpha" } } },
        { "1.0.0-alpha.1", { .major = 1, .pre_release = { "alpha", "1" } } },
        { "1.0.0-0.3.7", { .major = 1, .pre_release = { "0", "3", "7" } } },
        { "1.0.0-x-y-z.--", { .major = 1, .pre_release = { "x-y-z", "--" } } },
        { "1.0.0-0A.01a", { .major = 1, .pre_release = { "0A", "01a" } } },
        { "1.0.0+20130313144700", { .major = 1, .build = { "20130313144700" } } },
        { "1.0.0+001.0-x", { .major = 1, .build = { "001", "0-x" } } },
        { "1.0.0-beta+exp.sha.5114f85",
          { .major = 1, .pre_release = { "beta" }, .build = { "exp", "sha", "5114f85" } } },
        { "1.2.3----R-S.12.9.1--.12+meta",
          { .major = 1, .minor = 2, .patch = 3, .pre_release = { "---R-S", "12", "9", "1--", "12" }, .build = { "meta" } } },
        { "18446744073709551615.0.0", { .major = 18446744073709551615u } },
    };
    for (auto const& c : cases) {
        auto const v = framework::parse_semver(c.text);
        ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error();
        EXPECT_EQ(*v, c.expected) << c.text;
    }
}

TEST(SemVer, refuses_invalid_forms)
{
    // 1.2.3-01 is refused for the leading zero of a numeric identifier, and the last row is one
    // more than 64 bits can hold.
    char const* const cases[] = {
        "", "1", "1.2", "1.2.", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "v1.2.3", " 1.2.3",
        "1.2.3 ", "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-alpha.", "1.2.3-alpha..1", "1.2.3+a..b",
        "1.2.3-a_b", "1.2.3+a+b", "1.2.3-αβ", "-1.2.3", "1.-2.3", "+1.2.3", "1.2.3x",
        "18446744073709551616.0.0",
    };
    for (char const* text : cases) {
        auto const v = framework::parse_semver(text);
        EXPECT_FALSE(v.has_value()) << '"' << text << '"';
        // error() may be called only when there is no value, hence the test before it.
        if (!v) {
            EXPECT_FALSE(v.error().empty());
        }
    }
}

} // namespace
