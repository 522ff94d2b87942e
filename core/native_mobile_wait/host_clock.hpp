#pragma once

// The clock of the native host, read by the hand-off brokers for the deadline they
// send to their host. It is not the program's clock (platform::MonotonicClock, which
// every deadline and wait of the program reads): its reading may be absent, and it
// counts in the host's own time base.

#include <cstdint>
#include <memory>
#include <optional>

namespace core::mobile_wait {

// Only `reading`, an optional count of nanoseconds, is used; the two operations
// before it keep the host interface's slot order.
class MonotonicClock {
public:
    virtual ~MonotonicClock() = default;
    std::uint64_t first_unused() const { return first_unused_impl(); }
    std::uint64_t second_unused() const { return second_unused_impl(); }
    std::optional<std::uint64_t> reading() const { return reading_impl(); }

protected:
    virtual std::uint64_t first_unused_impl() const = 0;
    virtual std::uint64_t second_unused_impl() const = 0;
    virtual std::optional<std::uint64_t> reading_impl() const = 0;
};

// This platform has no host: every operation answers nothing.
class NoMonotonicClock final : public MonotonicClock {
protected:
    std::uint64_t first_unused_impl() const override { return 0; }
    std::uint64_t second_unused_impl() const override { return 0; }
    std::optional<std::uint64_t> reading_impl() const override { return std::nullopt; }
};

std::shared_ptr<MonotonicClock> new_no_monotonic_clock();

} // namespace core::mobile_wait
