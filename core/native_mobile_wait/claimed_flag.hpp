#pragma once

// The one claimed flag of every family: a byte claimed by changing it from 0 to 1,
// held by one command, task or drain at a time and cleared on every way out of it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace core::mobile_wait {

using FlagByte = std::atomic<std::uint8_t>;

class ClaimedFlag {
public:
    // Runs on the owner once the byte is clear again: a byte whose release owes
    // work to whoever waits for it.
    using AfterRelease = void (*)(void* owner);

    // A byte that outlives the claim (a field of the frame's own operation).
    static std::optional<ClaimedFlag> claim(FlagByte& byte) { return claim(nullptr, byte); }
    // A byte of `owner`, which the claim keeps alive: a claim that moves into a task
    // may outlive every other reference to the operation or broker.
    static std::optional<ClaimedFlag> claim(std::shared_ptr<void> owner, FlagByte& byte, AfterRelease after = nullptr)
    {
        std::uint8_t clear = 0;
        if (!byte.compare_exchange_strong(clear, 1))
            return std::nullopt;
        return ClaimedFlag(std::move(owner), byte, after);
    }

    ClaimedFlag(ClaimedFlag&& other) noexcept
        : m_owner(std::move(other.m_owner))
        , m_byte(std::exchange(other.m_byte, nullptr))
        , m_after(other.m_after)
    {
    }
    ClaimedFlag& operator=(ClaimedFlag&&) = delete;
    ~ClaimedFlag() { release(); }

    // Clears the byte now rather than at the end of the scope; later calls do nothing.
    void release()
    {
        auto* byte = std::exchange(m_byte, nullptr);
        if (!byte)
            return;
        auto owner = std::move(m_owner);
        byte->store(0);
        if (m_after)
            m_after(owner.get());
    }

private:
    ClaimedFlag(std::shared_ptr<void> owner, FlagByte& byte, AfterRelease after)
        : m_owner(std::move(owner))
        , m_byte(&byte)
        , m_after(after)
    {
    }
    std::shared_ptr<void> m_owner;
    FlagByte* m_byte;
    AfterRelease m_after;
};

} // namespace core::mobile_wait
