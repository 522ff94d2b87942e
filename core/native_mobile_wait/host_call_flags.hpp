#pragma once

// A broker's host-call flags: one byte each for a running host call and a running
// retire drain, claimed by changing it from 0 to 1.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace core {

enum class HostCallFlag : std::uint8_t {
    HostCall = 0,   // a host call or wait task is running
    RetireDrain = 1 // a retire drain is running
};

struct HostCallFlags {
    std::array<std::atomic<std::uint8_t>, 2> bytes {};

    bool is_set(HostCallFlag flag) const { return bytes[static_cast<std::size_t>(flag)].load() != 0; }
};

std::shared_ptr<HostCallFlags> new_host_call_flag();

// Holds one claimed byte of a broker's host-call flags and clears it when released
// or destroyed.
class FlagGuard {
public:
    // Claims the byte by changing it from 0 to 1; none when it was already set.
    static std::optional<FlagGuard> claim(std::shared_ptr<HostCallFlags> flags, HostCallFlag flag);

    FlagGuard(FlagGuard&& other) noexcept
        : m_flags(std::move(other.m_flags))
        , m_flag(other.m_flag)
    {
    }
    FlagGuard& operator=(FlagGuard&&) = delete;
    ~FlagGuard() { release(); }

    void release();

private:
    FlagGuard(std::shared_ptr<HostCallFlags> flags, HostCallFlag flag)
        : m_flags(std::move(flags))
        , m_flag(flag)
    {
    }
    std::shared_ptr<HostCallFlags> m_flags;
    HostCallFlag m_flag;
};

} // namespace core
