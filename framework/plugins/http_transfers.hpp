#pragma once

// The HTTP plugin's transfers: the requests the page can name, and the one thread
// that moves every transfer through libcurl's multi interface within the
// connection bounds.

#include "framework/command.hpp"
#include "framework/oneshot.hpp"
#include "framework/plugins/curl_handles.hpp"
#include "framework/plugins/http_cookie_jar.hpp"
#include "framework/plugins/http_plugin.hpp"
#include "framework/plugins/http_request.hpp"

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <thread>
#include <vector>

namespace framework::plugins::http {

// The bytes of every body held for the page, against one bound.
class BodyBudget {
public:
    explicit BodyBudget(std::size_t limit)
        : m_limit(limit)
    {
    }
    bool take(std::size_t bytes)
    {
        auto held = m_held.load();
        do {
            if (bytes > m_limit - held)
                return false;
        } while (!m_held.compare_exchange_weak(held, held + bytes));
        return true;
    }
    void give_back(std::size_t bytes) { m_held.fetch_sub(bytes); }
    std::size_t held() const { return m_held.load(); }
    std::size_t limit() const { return m_limit; }

private:
    std::size_t const m_limit;
    std::atomic<std::size_t> m_held { 0 };
};

// A count that may change on any thread, with its peak; a check that waits for a
// given count is told of every change.
class Gauge {
public:
    void add()
    {
        std::lock_guard lock(m_mutex);
        m_peak = std::max(m_peak, ++m_count);
        m_changed.notify_all();
    }
    void remove()
    {
        std::lock_guard lock(m_mutex);
        --m_count;
        m_changed.notify_all();
    }
    std::size_t count() const
    {
        std::lock_guard lock(m_mutex);
        return m_count;
    }
    std::size_t peak() const
    {
        std::lock_guard lock(m_mutex);
        return m_peak;
    }
    bool wait_for(std::size_t count, std::chrono::milliseconds limit) const
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_count == count; });
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::size_t m_count = 0;
    std::size_t m_peak = 0;
};

// The transfer records not yet freed; the last one may be freed on any thread.
using LiveTransfers = Gauge;

struct BodySink;
struct Hop;
enum class Overflow : std::uint8_t;
struct Response;
struct Transfer;
enum class Phase : std::uint8_t;

// The plugin's state: the cookie jar every request uses, the requests the page can
// name, and the one thread that moves every transfer.
class HttpTransfers {
public:
    explicit HttpTransfers(HttpSettings settings);
    ~HttpTransfers();
    HttpTransfers(HttpTransfers const&) = delete;
    HttpTransfers& operator=(HttpTransfers const&) = delete;

    CookieJar& jar() { return m_jar; }

    // The commands; each answers at once except `send`, whose answer waits for the
    // transfer's end while the transfer runs.
    Answer start(Request request);
    Deferred send(std::uint64_t rid);
    Answer read_body(std::uint64_t rid);
    Answer cancel(std::uint64_t rid);

    // Stops every transfer and the thread; waiting sends fail. Later fetches are refused.
    void stop();

    HttpUsage usage() const;
    bool wait_for_freed_transfers(std::chrono::milliseconds limit) const { return m_live.wait_for(0, limit); }
    bool wait_for_open_sockets(std::size_t count, std::chrono::milliseconds limit) const
    {
        return m_sockets.wait_for(count, limit);
    }

private:
    // Every socket libcurl opens and closes, counted.
    static curl_socket_t open_socket(void* self, curlsocktype, curl_sockaddr* address);
    static int close_socket(void* self, curl_socket_t fd);
    // Called by libcurl inside a perform or an unpause, on the transfer thread.
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* sink);

    // A send that waits for its transfer's end, counted until its task has taken
    // the answer, so that the exit can let the runtime deliver it.
    class WaitingSend;
    static asio::awaitable<Answer> await_end(oneshot::Receiver<Answer> end, WaitingSend);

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

    // On the transfer thread.
    void run();
    enum class Turn : std::uint8_t { Last, First };
    void queue(std::shared_ptr<Transfer> transfer, platform::Instant connect_by, Turn turn);
    void start_waiting();
    long places_in_use() const;
    void begin(std::shared_ptr<Transfer> transfer);
    std::shared_ptr<Transfer> take_off_network(CURL* easy);
    void hop_ended(CURL* easy, CURLcode result);
    void fail_on_network(CURL* easy, std::string error);
    void finish(Transfer& transfer, Phase phase, Response response, std::string error);
    std::expected<std::unique_ptr<Hop>, std::string> make_hop(Transfer& transfer);
    std::string body_refusal(Overflow overflow) const;
    std::string not_connected() const;
    std::optional<platform::Instant> fail_unconnected();
    void learn_protocols();
    // The room a refused write needs: wait for it, or fail when bodies nobody has
    // read keep it from ever coming.
    bool wait_for_room(BodySink& sink, std::size_t bytes);
    void resume_paused();

    // Under the mutex. Answers when the next unread response goes stale.
    std::optional<platform::Instant> drop_stale_responses();

    HttpSettings const m_settings;
    CookieJar m_jar;
    CURLM* const m_multi;
    std::atomic<std::size_t> m_peak_body { 0 };
    BodyBudget m_unread_bodies;
    // The part of the budget held by responses that have arrived and wait for the
    // page; only these can fail a transfer for want of room.
    std::atomic<std::size_t> m_arrived_unread { 0 };
    // A paused transfer waits for room: a body read elsewhere must wake the thread.
    std::atomic<bool> m_room_wanted { false };
    BodyBudget m_unsent_bodies;
    LiveTransfers m_live;
    Gauge m_sockets;
    Gauge m_waiting_sends;
    std::uint64_t m_clock_listener = 0;

    mutable std::mutex m_mutex;
    std::map<std::uint64_t, std::shared_ptr<Transfer>> m_requests;
    // Ids of ended requests in the order they ended, so the oldest is first; a
    // request read or cancelled since is skipped.
    std::deque<std::uint64_t> m_ended;
    std::vector<std::shared_ptr<Transfer>> m_to_start;
    std::vector<std::shared_ptr<Transfer>> m_to_stop;
    bool m_stopping = false;
    std::uint64_t m_next_rid = 1;

    // The transfer thread's: hops on the network, the origins with their queues,
    // the connect deadlines soonest first, and the hops paused for room in the
    // order they paused.
    std::map<CURL*, std::shared_ptr<Transfer>> m_on_network;
    std::map<std::string, Origin> m_origins;
    long const m_max_hops_in_all;
    std::int64_t m_next_order = 0;
    std::int64_t m_first_order = 0;
    std::priority_queue<ConnectDeadline, std::vector<ConnectDeadline>, std::greater<>> m_deadlines;
    std::deque<CURL*> m_paused;
    CURL* m_resuming = nullptr;
    std::thread m_thread;
};

} // namespace framework::plugins::http
