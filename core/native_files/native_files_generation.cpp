/*
 * Turns the generation text of a call into a number, or refuses with one fixed message, so that
 * each accepted number has exactly one spelling.
 */
#include "core/native_files/native_files_generation.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace core::files {

std::expected<std::uint64_t, std::string> parse_generation(std::string_view text)
{
    auto const refuse = [] { return std::unexpected(std::string(invalid_generation_message)); };
    // This refuses "0" too, so zero is never returned.
    if (text.empty() || text.size() > 20 || text.front() == '0')
        return refuse();
    if (!std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
        return refuse();
    std::uint64_t value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Twenty digits can still overflow: 18446744073709551616 passes the checks above and fails
    // here.
    if (error != std::errc {} || end != text.data() + text.size())
        return refuse();
    return value;
}

} // namespace core::files
