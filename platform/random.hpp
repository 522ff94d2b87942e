#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace platform {

// Unpredictable bytes for tickets, generations and temporary names.
class RandomSource {
public:
    virtual ~RandomSource() = default;
    void fill(std::span<std::uint8_t> out) { fill_impl(out); }

protected:
    virtual void fill_impl(std::span<std::uint8_t> out) = 0;
};

// getrandom(2). The kernel's pool never runs dry once initialised, so a failure
// other than an interruption means the system is unusable and ends the process.
class SystemRandomSource final : public RandomSource {
protected:
    void fill_impl(std::span<std::uint8_t> out) override;
};

// Repeats a fixed byte pattern; tests use it to get known UUIDs.
class PatternRandomSource final : public RandomSource {
public:
    explicit PatternRandomSource(std::vector<std::uint8_t> pattern)
        : m_pattern(std::move(pattern))
    {
    }

protected:
    void fill_impl(std::span<std::uint8_t> out) override;

private:
    std::mutex m_mutex;
    std::vector<std::uint8_t> m_pattern;
    std::size_t m_next = 0;
};

RandomSource& system_random_source();

} // namespace platform
