/*
 * Writes by length, since a view needs no terminator, and flushes because abort may not.
 */
#include "framework/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace framework {

void fatal(std::string_view message) noexcept
{
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::abort();
}

} // namespace framework
