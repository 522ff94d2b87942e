#pragma once

// The host's monotonic clock of the hand-off brokers' tests, set by hand; it can
// also give no reading at all.

#include "core/native_mobile_wait/host_clock.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace core::handoff::testing {

class FakeHostClock final : public core::mobile_wait::MonotonicClock {
public:
    void set(std::uint64_t nanoseconds) { m_reading.store(nanoseconds); }
    void advance(std::chrono::nanoseconds by) { m_reading.fetch_add(static_cast<std::uint64_t>(by.count())); }
    void clear() { m_reading.store(none); }

protected:
    std::uint64_t first_unused_impl() const override { return 0; }
    std::uint64_t second_unused_impl() const override { return 0; }
    std::optional<std::uint64_t> reading_impl() const override
    {
        auto const value = m_reading.load();
        return value == none ? std::nullopt : std::optional(value);
    }

private:
    static constexpr std::uint64_t none = UINT64_MAX;
    std::atomic<std::uint64_t> m_reading { 5'000'000'000 };
};

} // namespace core::handoff::testing
