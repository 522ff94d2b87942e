#pragma once

// Clearing buffers that may hold a secret (a vault token) before their memory goes
// back to the allocator.

#include <cstdint>
#include <string>
#include <vector>

#include <string.h>

namespace framework {

// Clears a buffer over its whole allocated capacity, not only its used part, so
// that nothing of a secret survives in memory that goes back to the allocator.
inline void wipe(std::string& text)
{
    text.resize(text.capacity());
    explicit_bzero(text.data(), text.size());
    text.clear();
}

template <class Allocator>
inline void wipe(std::vector<std::uint8_t, Allocator>& bytes)
{
    if (bytes.capacity() == 0)
        return;
    bytes.resize(bytes.capacity());
    explicit_bzero(bytes.data(), bytes.size());
    bytes.clear();
}

} // namespace framework
