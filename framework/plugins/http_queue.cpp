#include "framework/plugins/http_queue.hpp"

#include "framework/plugins/http_transfer.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <utility>

namespace framework::plugins::http {

namespace {

constexpr long max_connections_in_all = 256;

// A quarter of the descriptors the process may open, at most a browser's whole pool.
long connections_in_all()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY
        || limit.rlim_cur / 4 >= static_cast<rlim_t>(max_connections_in_all))
        return max_connections_in_all;
    return std::max(1L, static_cast<long>(limit.rlim_cur / 4));
}

} // namespace

TransferQueue::TransferQueue()
    : m_max_hops_in_all(connections_in_all())
{
}

void TransferQueue::queue(std::shared_ptr<Transfer> transfer, platform::Instant connect_by, Turn turn)
{
    transfer->connect_by = connect_by;
    transfer->queued = true;
    m_deadlines.push({ connect_by, transfer, transfer->redirects });
    auto& waiting = m_origins[transfer->request.origin].waiting;
    if (turn == Turn::Last) {
        transfer->order = ++m_next_order;
        waiting.push_back(std::move(transfer));
    } else {
        transfer->order = --m_first_order;
        waiting.push_front(std::move(transfer));
    }
}

void TransferQueue::remove(std::shared_ptr<Transfer> const& transfer)
{
    auto const entry = m_origins.try_emplace(transfer->request.origin).first;
    std::erase(entry->second.waiting, transfer);
    transfer->queued = false;
    forget_if_idle(entry);
}

// A hop on an HTTP/2 connection takes a new place only when the open connections'
// streams are taken.
long TransferQueue::places_in_use() const
{
    long places = 0;
    for (auto const& [name, origin] : m_origins)
        places += origin.multiplexes ? (origin.hops + max_streams_per_connection - 1) / max_streams_per_connection
                                     : origin.hops;
    return places;
}

// One whose origin is full lets those behind it to other origins go by.
std::shared_ptr<Transfer> TransferQueue::take_next()
{
    auto const places = places_in_use();
    Origin* next = nullptr;
    for (auto& [name, origin] : m_origins) {
        auto const bound = origin.multiplexes ? max_connections_per_host * max_streams_per_connection
                                              : max_connections_per_host;
        bool const takes_a_place = !origin.multiplexes || origin.hops % max_streams_per_connection == 0;
        if (origin.waiting.empty() || origin.hops >= bound || (takes_a_place && places >= m_max_hops_in_all))
            continue;
        if (!next || origin.waiting.front()->order < next->waiting.front()->order)
            next = &origin;
    }
    if (!next)
        return nullptr;
    auto transfer = std::move(next->waiting.front());
    next->waiting.pop_front();
    transfer->queued = false;
    ++next->hops;
    return transfer;
}

void TransferQueue::release(std::string const& origin)
{
    auto const entry = m_origins.try_emplace(origin).first;
    --entry->second.hops;
    forget_if_idle(entry);
}

// An origin that multiplexes is remembered; any other, once idle, is as if new.
void TransferQueue::forget_if_idle(Origins::iterator entry)
{
    auto const& origin = entry->second;
    if (origin.hops == 0 && origin.waiting.empty() && !origin.multiplexes)
        m_origins.erase(entry);
}

void TransferQueue::learned(std::string const& origin, bool multiplexes) { m_origins[origin].multiplexes = multiplexes; }

std::shared_ptr<Transfer> TransferQueue::take_due(platform::Instant now)
{
    while (!m_deadlines.empty() && m_deadlines.top().at <= now) {
        auto const due = m_deadlines.top();
        m_deadlines.pop();
        auto transfer = due.transfer.lock();
        // Gone, or on a later hop with a deadline of its own.
        if (transfer && transfer->redirects == due.hop)
            return transfer;
    }
    return nullptr;
}

std::optional<platform::Instant> TransferQueue::next_deadline() const
{
    return m_deadlines.empty() ? std::nullopt : std::optional(m_deadlines.top().at);
}

void TransferQueue::clear()
{
    m_origins.clear();
    m_deadlines = {};
}

} // namespace framework::plugins::http
