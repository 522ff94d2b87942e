#pragma once

// A broker's host-call flags: one byte each for a running host call and a running
// retire drain, claimed by changing it from 0 to 1, and the retire drains owed while
// the drain byte was held.

#include "core/native_mobile_wait/claimed_flag.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace core::mobile_wait {

enum class HostCallFlag : std::uint8_t {
    hostCall = 0,   // a host call or wait task is running
    retireDrain = 1 // a retire drain is running
};

// What came of starting a retire drain that was owed.
enum class DrainStart : std::uint8_t {
    started,
    busy,    // another drain holds the drain byte; its release starts this one
    dropped, // nothing left to tell, or no one to tell it
};
using OwedDrain = std::move_only_function<DrainStart()>;

struct HostCallFlags {
    std::array<std::atomic<std::uint8_t>, 2> bytes {};

    bool is_set(HostCallFlag flag) const { return bytes[static_cast<std::size_t>(flag)].load() != 0; }

    // Starts the retire drain now, or once the drains owed before it have run: each
    // release of the drain byte starts the oldest owed one, so a cancel owed to the
    // host is sent late but never lost.
    void owe(OwedDrain drain);
    // Starts the oldest owed drain, if the drain byte is free.
    void start_owed();

private:
    std::mutex m_owed_mutex;
    std::deque<OwedDrain> m_owed;
};

std::shared_ptr<HostCallFlags> new_host_call_flag();

// Claims one byte of a broker's host-call flags, keeping the flags alive; none when
// it was already set. Releasing the drain byte starts the oldest owed drain.
std::optional<ClaimedFlag> claim_host_call_flag(std::shared_ptr<HostCallFlags> flags, HostCallFlag flag);

} // namespace core::mobile_wait
