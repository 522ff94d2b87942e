#include "platform/random.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/random.h>

namespace platform {

void SystemRandomSource::fill_impl(std::span<std::uint8_t> out)
{
    std::size_t done = 0;
    while (done < out.size()) {
        auto const got = ::getrandom(out.data() + done, out.size() - done, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            std::fputs("the system random source failed\n", stderr);
            std::abort();
        }
        done += static_cast<std::size_t>(got);
    }
}

void PatternRandomSource::fill_impl(std::span<std::uint8_t> out)
{
    std::lock_guard lock(m_mutex);
    for (auto& byte : out) {
        byte = m_pattern.empty() ? 0 : m_pattern[m_next];
        if (!m_pattern.empty())
            m_next = (m_next + 1) % m_pattern.size();
    }
}

RandomSource& system_random_source()
{
    static SystemRandomSource source;
    return source;
}

} // namespace platform
