#pragma once

// Where the HTTP plugin's transfers wait for a place on the network: one line per
// origin, the oldest going first across them, within the connection bounds, each
// with the time by which its hop must have connected. The transfer thread's alone.

#include "platform/monotonic_clock.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <vector>

namespace framework::plugins::http {

struct Transfer;

inline constexpr long max_connections_per_host = 6;
// The streams libcurl opens on one HTTP/2 connection before it opens another.
inline constexpr long max_streams_per_connection = 100;

class TransferQueue {
public:
    TransferQueue();

    // The places in all, whatever the origin.
    long max_hops_in_all() const { return m_max_hops_in_all; }

    enum class Turn : std::uint8_t { Last, First };
    void queue(std::shared_ptr<Transfer> transfer, platform::Instant connect_by, Turn turn);
    // Out of its origin's line, with no place taken.
    void remove(std::shared_ptr<Transfer> const& transfer);
    // The oldest waiting transfer that has a place, which it now holds.
    std::shared_ptr<Transfer> take_next();
    // A place of the origin is free again.
    void release(std::string const& origin);
    // The origin's connections carry many requests at once, or one.
    void learned(std::string const& origin, bool multiplexes);
    // The next transfer whose current hop has passed its connect deadline, queued or
    // not; nothing when none has.
    std::shared_ptr<Transfer> take_due(platform::Instant now);
    std::optional<platform::Instant> next_deadline() const;
    void clear();

private:
    // One origin's hops on the network and the transfers waiting for a place there,
    // in the order they go; `multiplexes` once its server answered over HTTP/2.
    struct Origin {
        long hops = 0;
        bool multiplexes = false;
        std::deque<std::shared_ptr<Transfer>> waiting;
    };
    // When a hop must have connected; stale once the transfer has moved on.
    struct ConnectDeadline {
        platform::Instant at;
        std::weak_ptr<Transfer> transfer;
        std::uint64_t hop = 0;
        friend bool operator>(ConnectDeadline const& a, ConnectDeadline const& b) { return a.at > b.at; }
    };

    using Origins = std::map<std::string, Origin>;

    long places_in_use() const;
    void forget_if_idle(Origins::iterator entry);

    // The origins with hops or waiting transfers, and those known to multiplex.
    Origins m_origins;
    long const m_max_hops_in_all;
    std::int64_t m_next_order = 0;
    std::int64_t m_first_order = 0;
    std::priority_queue<ConnectDeadline, std::vector<ConnectDeadline>, std::greater<>> m_deadlines;
};

} // namespace framework::plugins::http
