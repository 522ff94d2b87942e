#pragma once

// Small POSIX helpers shared by the file-system stand-ins.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <system_error>
#include <unistd.h>

namespace platform::posix {

inline std::error_code last_error() { return { errno, std::system_category() }; }

// Reads until `out` is full or the file ends; answers how much was read.
inline std::expected<std::size_t, std::error_code> read_full(int fd, std::span<std::uint8_t> out)
{
    std::size_t done = 0;
    while (done < out.size()) {
        auto const got = ::read(fd, out.data() + done, out.size() - done);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(last_error());
        }
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

} // namespace platform::posix
