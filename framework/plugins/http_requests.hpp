#pragma once

// The HTTP plugin's state: the requests the page can name, by id, each running,
// arrived or failed until the page reads, cancels or forgets it; the cookie jar every
// request uses; the bounds on the bodies held; and the one thread that moves every
// transfer.

#include "framework/command.hpp"
#include "framework/oneshot.hpp"
#include "framework/plugins/http_body_budget.hpp"
#include "framework/plugins/http_cookie_jar.hpp"
#include "framework/plugins/http_plugin.hpp"
#include "framework/plugins/http_request.hpp"
#include "framework/plugins/http_transfer.hpp"
#include "framework/plugins/http_transfer_thread.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace framework::plugins::http {

class HttpRequests {
public:
    explicit HttpRequests(HttpSettings settings);
    ~HttpRequests();
    HttpRequests(HttpRequests const&) = delete;
    HttpRequests& operator=(HttpRequests const&) = delete;

    CookieJar& jar() { return m_jar; }

    // The commands; each answers at once except `send`, whose answer waits for the
    // transfer's end while the transfer runs.
    Answer start(Request request);
    Deferred send(std::uint64_t rid);
    Answer read_body(std::uint64_t rid);
    Answer cancel(std::uint64_t rid);

    // Stops every transfer and the thread; waiting sends fail. Later fetches are refused.
    void stop();

    // What the facility holds, for checks that it stays bounded.
    std::size_t named() const;
    LiveTransfers const& live_transfers() const { return m_live; }
    std::size_t peak_body_bytes() const { return m_thread.peak_body_bytes(); }
    std::size_t unread_body_bytes() const { return m_unread_bodies.held(); }
    std::size_t unsent_body_bytes() const { return m_unsent_bodies.held(); }
    Gauge const& sockets() const { return m_thread.sockets(); }

private:
    friend class TransferThread;

    // A send that waits for its transfer's end, counted until its task has taken
    // the answer, so that the exit can let the runtime deliver it.
    class WaitingSend;
    static asio::awaitable<Answer> await_end(oneshot::Receiver<Answer> end, WaitingSend);

    // For the transfer thread, under the mutex. What the commands left it since it
    // last looked; nothing once stopping.
    struct Work {
        std::vector<std::shared_ptr<Transfer>> starting;
        std::vector<std::shared_ptr<Transfer>> stopping;
    };
    std::optional<Work> take_work();
    // Drops the unread responses gone stale; answers when the next one does.
    std::optional<platform::Instant> drop_stale();
    bool cancelled(Transfer const& transfer) const;
    // The thread is done sending the request's body: its copy and its room go.
    void drop_request_body(Transfer& transfer);
    void finish(Transfer& transfer, Phase phase, Response response, std::string error);

    // Under the mutex. Answers when the next unread response goes stale.
    std::optional<platform::Instant> drop_stale_responses();

    HttpSettings const m_settings;
    CookieJar m_jar;
    BodyBudget m_unread_bodies;
    BodyBudget m_unsent_bodies;
    LiveTransfers m_live;
    Gauge m_waiting_sends;

    mutable std::mutex m_mutex;
    std::map<std::uint64_t, std::shared_ptr<Transfer>> m_requests;
    // Ids of ended requests in the order they ended, so the oldest is first; a
    // request read or cancelled since is skipped.
    std::deque<std::uint64_t> m_ended;
    std::vector<std::shared_ptr<Transfer>> m_to_start;
    std::vector<std::shared_ptr<Transfer>> m_to_stop;
    bool m_stopping = false;
    std::uint64_t m_next_rid = 1;

    // Last: it starts once everything it uses is there.
    TransferThread m_thread;
};

} // namespace framework::plugins::http
