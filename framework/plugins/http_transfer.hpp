#pragma once

// One request of the page, from its fetch call to its end: its record, the hops a
// redirect makes of it and the response it gets. The transfer thread, the queue and
// the request table each keep the part the record says is theirs.

#include "framework/command.hpp"
#include "framework/oneshot.hpp"
#include "framework/plugins/curl_handles.hpp"
#include "framework/plugins/http_body_budget.hpp"
#include "framework/plugins/http_request.hpp"
#include "platform/monotonic_clock.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace framework::plugins::http {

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

class TransferThread;

struct Response {
    long status = 0;
    std::string status_text;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    HeldBody body;
};

enum class Overflow : std::uint8_t { None, Body, UnreadBodies };

// Where one hop's body goes, with the bounds it may not pass.
struct BodySink {
    TransferThread* owner = nullptr;
    CURL* easy = nullptr;
    HeldBody* body = nullptr;
    std::size_t max_bytes = 0;
    std::atomic<std::size_t>* peak = nullptr;
    Overflow overflow = Overflow::None;
    bool length_set_aside = false; // room for the announced length, once known
    std::size_t waiting_for = 0; // the room a paused write waits for
};

// One request to one URL; a redirect makes the next hop.
struct Hop {
    Easy easy;
    List headers;
    Response response;
    BodySink sink;
    std::array<char, CURL_ERROR_SIZE> error {};
    // Set by libcurl's prerequest callback: the connection is made (its TLS too, or
    // an open one reused).
    bool connected = false;
};

enum class Phase : std::uint8_t { Running, Done, Failed };

struct Transfer {
    explicit Transfer(LiveTransfers& live)
        : m_live(live)
    {
        m_live.add();
    }
    ~Transfer() { m_live.remove(); }
    Transfer(Transfer const&) = delete;
    Transfer& operator=(Transfer const&) = delete;

    std::uint64_t rid = 0;
    // The transfer thread's alone once the transfer is queued.
    Request request;
    std::unique_ptr<Hop> hop;
    std::uint64_t redirects = 0;
    platform::Instant connect_by;
    std::int64_t order = 0; // lower goes first
    bool queued = false;
    // Guarded by the facility's mutex.
    HeldBody unsent; // the room of the request body, given back as soon as it is done with
    bool cancelled = false;
    Phase phase = Phase::Running;
    platform::Instant ended_at; // once the phase is no longer Running
    Response response;
    std::string error;
    std::optional<oneshot::Sender<Answer>> waiting_send;

private:
    LiveTransfers& m_live;
};

} // namespace framework::plugins::http
