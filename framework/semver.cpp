/*
 * Parses a version string strictly from left to right. One view of the unread text is passed by
 * reference through the helpers, which cut off what they accept, so the order of calls in the
 * parser is the grammar itself. The first failure is returned as a message, and the caller gets no
 * half-filled version with it.
 */
#include "framework/semver.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace framework {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c)
{
    return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// Takes the longest run of digits from the front of `rest`, which is shortened only on success.
// "10.2" gives 10 and leaves ".2"; "01" is refused, while a lone "0" passes.
std::expected<std::uint64_t, std::string> parse_number(std::string_view& rest, std::string_view what)
{
    auto const end = std::find_if_not(rest.begin(), rest.end(), is_digit);
    std::string_view const digits(rest.begin(), end);
    if (digits.empty())
        return std::unexpected("expected a " + std::string(what) + " version number");
    if (digits.size() > 1 && digits.front() == '0')
        return std::unexpected("the " + std::string(what) + " version number has a leading zero");
    std::uint64_t value = 0;
    auto const [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The run holds nothing but digits, so only overflow can fail here: 18446744073709551616 is
    // one past the largest 64-bit value.
    if (ec != std::errc {} || ptr != digits.data() + digits.size())
        return std::unexpected("the " + std::string(what) + " version number is too large");
    rest.remove_prefix(digits.size());
    return value;
}

// Reads dot-separated identifiers up to the next '+' or the end. Only pre-release
// numeric identifiers are barred from leading zeros; build metadata may keep them.
enum class IdentifierPart : std::uint8_t { PreRelease, BuildMetadata };

std::expected<std::vector<std::string>, std::string> parse_identifiers(std::string_view& rest, IdentifierPart part)
{
    bool const pre_release = part == IdentifierPart::PreRelease;
    std::string_view const what = pre_release ? "pre-release" : "build metadata";
    std::vector<std::string> out;
    for (;;) {
        auto const end = std::find_if_not(rest.begin(), rest.end(), is_identifier_char);
        std::string_view const id(rest.begin(), end);
        if (id.empty())
            return std::unexpected("empty " + std::string(what) + " identifier");
        // Only an identifier made wholly of digits counts as numeric: "01" is refused, while "0"
        // and "01a" pass.
        if (pre_release && id.size() > 1 && id.front() == '0' && std::ranges::all_of(id, is_digit))
            return std::unexpected("the " + std::string(what) + " identifier " + std::string(id) + " has a leading zero");
        out.emplace_back(id);
        rest.remove_prefix(id.size());
        if (rest.empty() || rest.front() != '.')
            return out;
        // A dot promises another identifier: after "alpha." the next round finds an empty one and
        // fails.
        rest.remove_prefix(1);
    }
}

bool take(std::string_view& rest, char c)
{
    if (rest.empty() || rest.front() != c)
        return false;
    rest.remove_prefix(1);
    return true;
}

} // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text)
{
    SemVer v;
    std::string_view rest = text;

    auto major = parse_number(rest, "major");
    if (!major)
        return std::unexpected(major.error());
    if (!take(rest, '.'))
        return std::unexpected("expected '.' after the major version");
    auto minor = parse_number(rest, "minor");
    if (!minor)
        return std::unexpected(minor.error());
    if (!take(rest, '.'))
        return std::unexpected("expected '.' after the minor version");
    auto patch = parse_number(rest, "patch");
    if (!patch)
        return std::unexpected(patch.error());
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;

    // Only the first hyphen after the patch number is a separator. Later ones are identifier
    // characters, so "1.0.0-a-b" has the single identifier "a-b".
    if (take(rest, '-')) {
        auto ids = parse_identifiers(rest, IdentifierPart::PreRelease);
        if (!ids)
            return std::unexpected(ids.error());
        v.pre_release = std::move(*ids);
    }
    // Tested after the pre-release, whose identifiers stop at '+'. In "1.0.0+a-b" the hyphen
    // therefore belongs to the build metadata.
    if (take(rest, '+')) {
        auto ids = parse_identifiers(rest, IdentifierPart::BuildMetadata);
        if (!ids)
            return std::unexpected(ids.error());
        v.build = std::move(*ids);
    }
    // Catches what no step accepted, such as the second '+' in "1.0.0+a+b".
    if (!rest.empty())
        return std::unexpected("unexpected character '" + std::string(1, rest.front()) + "' after the version");
    return v;
}

} // namespace framework
