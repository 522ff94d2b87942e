/*
 * Carries each fetch from its call to its answer, between the commands and the transfer thread.
 * start files a transfer under a new id and lists it for the thread, which collects it through
 * take_work and reports its end through finish; send, read_body and cancel find it by id. Both
 * sides meet under m_mutex, which guards the map, the lists and each transfer's phase. Waiting
 * sends are answered, and the thread woken, only after the mutex is released.
 */
#include "framework/plugins/http_requests.hpp"

#include "framework/app.hpp"

#include <nlohmann/json.hpp>

#include <string_view>
#include <utility>

namespace framework::plugins::http {

namespace {

constexpr std::string_view cancelled_text = "the request was cancelled";

std::string head_json(Response const& response, std::uint64_t rid)
{
    nlohmann::ordered_json head;
    head["status"] = response.status;
    head["statusText"] = response.status_text;
    head["url"] = response.url;
    head["headers"] = nlohmann::json::array();
    for (auto const& [name, value] : response.headers)
        head["headers"].push_back({ name, value });
    head["rid"] = rid;
    // Header values and status texts may hold bytes that are not UTF-8; the default handler would
    // throw on them, this one writes U+FFFD instead.
    return head.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string no_request(std::uint64_t rid) { return "no request with id " + std::to_string(rid); }

} // namespace

HttpRequests::HttpRequests(HttpSettings settings)
    : m_settings(std::move(settings))
    , m_unread_bodies(m_settings.max_unread_body_bytes)
    , m_unsent_bodies(m_settings.max_unsent_body_bytes)
    , m_thread(*this)
{
}

// The thread works on this object, so it is joined before any member goes; after an earlier stop
// this returns at once.
HttpRequests::~HttpRequests() { stop(); }

std::optional<HttpRequests::Work> HttpRequests::take_work()
{
    std::lock_guard lock(m_mutex);
    if (m_stopping)
        return std::nullopt;
    // Swapping empties the shared lists, so each entry is handed over once. A request cancelled
    // before the thread looked can be in both lists of one Work.
    Work work;
    work.starting.swap(m_to_start);
    work.stopping.swap(m_to_stop);
    return work;
}

std::optional<platform::Instant> HttpRequests::drop_stale()
{
    std::lock_guard lock(m_mutex);
    return drop_stale_responses();
}

bool HttpRequests::cancelled(Transfer const& transfer) const
{
    // True only for the moment: a cancel may follow at once, which is why finish looks again under
    // its own lock.
    std::lock_guard lock(m_mutex);
    return transfer.cancelled;
}

void HttpRequests::drop_request_body(Transfer& transfer)
{
    // Freed before locking, as the body may be large and no command need wait for it; the room is
    // given back under the mutex because cancel takes it too.
    transfer.request.body.reset();
    std::lock_guard lock(m_mutex);
    (void)transfer.unsent.take();
}

void HttpRequests::finish(Transfer& transfer, Phase phase, Response response, std::string error)
{
    // Comes before the lock below, since it locks the same non-recursive mutex, and before the
    // cancelled check, so that a cancelled transfer lets its body go as well.
    drop_request_body(transfer);
    std::optional<oneshot::Sender<Answer>> waiting;
    std::optional<Answer> end;
    {
        std::lock_guard lock(m_mutex);
        // A cancelled request has no name left and nobody to tell.
        if (transfer.cancelled)
            return;
        transfer.phase = phase;
        transfer.ended_at = m_settings.clock->now();
        transfer.response = std::move(response);
        transfer.response.body.arrived();
        transfer.error = std::move(error);
        waiting.swap(transfer.waiting_send);
        // The answer is built under the lock, as another call may read or erase the entry once it
        // is released. A finished response stays named for read_body, and a failure nobody awaits
        // stays for a later send.
        if (waiting)
            end = phase == Phase::Done ? json_answer(head_json(transfer.response, transfer.rid))
                                       : error_message(transfer.error);
        // A failure told to a waiting send leaves nothing to read.
        if (waiting && phase == Phase::Failed)
            m_requests.erase(transfer.rid);
        else
            m_ended.push_back(transfer.rid);
    }
    // A send whose call has gone has nobody to tell.
    if (waiting)
        (void)std::move(*waiting).send(std::move(*end));
}

Answer HttpRequests::start(Request request)
{
    auto transfer = std::make_shared<Transfer>(m_live);
    // The connect timeout counts from the call, whatever the wait for a place.
    transfer->connect_by = m_settings.clock->now().plus(m_settings.connect_timeout);
    // The size is set aside before the request is moved into the transfer and before an id is
    // given, so a refused body leaves no entry behind.
    if (request.body) {
        transfer->unsent = HeldBody(m_unsent_bodies);
        if (!transfer->unsent.set_aside(request.body->size()))
            return error_message("the request bodies waiting to be sent would pass "
                + std::to_string(m_unsent_bodies.limit()) + " bytes");
    }
    transfer->request = std::move(request);
    std::uint64_t rid = 0;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return error_message("the HTTP facility has stopped");
        // Ids count up and are not reused, so an old id left in m_ended cannot match a newer
        // request.
        rid = m_next_rid++;
        transfer->rid = rid;
        m_requests.emplace(rid, transfer);
        m_to_start.push_back(std::move(transfer));
    }
    m_thread.wake();
    return json_answer(std::to_string(rid));
}

std::optional<platform::Instant> HttpRequests::drop_stale_responses()
{
    auto const now = m_settings.clock->now();
    // m_ended runs from the oldest end to the newest, so the first response still fresh ends the
    // search. With a lifetime of 5 minutes and ends at minutes 0 and 2, a call at minute 6 drops
    // the first and answers minute 7.
    for (; !m_ended.empty(); m_ended.pop_front()) {
        auto found = m_requests.find(m_ended.front());
        if (found == m_requests.end())
            continue;
        auto const stale_at = found->second->ended_at.plus(m_settings.unread_response_lifetime);
        if (now < stale_at)
            return stale_at;
        m_requests.erase(found);
    }
    return std::nullopt;
}

class HttpRequests::WaitingSend {
public:
    explicit WaitingSend(Gauge& waiting)
        : m_waiting(&waiting)
    {
        m_waiting->add();
    }
    // The source is left null, so however often the object moves, the gauge falls once.
    WaitingSend(WaitingSend&& other) noexcept
        : m_waiting(std::exchange(other.m_waiting, nullptr))
    {
    }
    WaitingSend& operator=(WaitingSend&&) = delete;
    ~WaitingSend()
    {
        if (m_waiting)
            m_waiting->remove();
    }

private:
    Gauge* m_waiting;
};

// The unnamed WaitingSend lives in the coroutine's frame, so the send stays counted until that
// frame is destroyed, even if it never ran.
asio::awaitable<Answer> HttpRequests::await_end(oneshot::Receiver<Answer> end, WaitingSend)
{
    auto answer = co_await end.receive();
    // Every end of a transfer tells its waiting send; a channel closed without an
    // answer can only be the facility going away.
    co_return answer ? std::move(*answer) : error_message(cancelled_text);
}

Deferred HttpRequests::send(std::uint64_t rid)
{
    std::lock_guard lock(m_mutex);
    auto found = m_requests.find(rid);
    if (found == m_requests.end())
        return error_message(no_request(rid));
    Transfer& transfer = *found->second;
    switch (transfer.phase) {
    case Phase::Running: {
        if (transfer.waiting_send)
            return error_message("the response of request " + std::to_string(rid) + " is already awaited");
        // Answered when the transfer ends. The send is counted from here, so that a
        // stop that follows at once still waits for its answer to be taken.
        auto [sender, receiver] = oneshot::channel<Answer>();
        // Stored under the lock that saw the phase Running, so finish cannot slip in between and
        // leave this send unanswered.
        transfer.waiting_send.emplace(std::move(sender));
        return await_end(std::move(receiver), WaitingSend(m_waiting_sends));
    }
    case Phase::Done:
        return json_answer(head_json(transfer.response, rid));
    case Phase::Failed: {
        // Moved out first: the erase may destroy the transfer that the reference names.
        auto error = std::move(transfer.error);
        m_requests.erase(found);
        return error_message(error);
    }
    }
    return error_message(no_request(rid));
}

Answer HttpRequests::read_body(std::uint64_t rid)
{
    std::unique_lock lock(m_mutex);
    auto found = m_requests.find(rid);
    if (found == m_requests.end())
        return error_message(no_request(rid));
    // A share of its own keeps the transfer alive past the erases below, after which its error or
    // body is still used.
    auto transfer = found->second;
    switch (transfer->phase) {
    case Phase::Running:
        return error_message("the response of request " + std::to_string(rid) + " has not arrived");
    case Phase::Failed:
        m_requests.erase(found);
        return error_message(transfer->error);
    case Phase::Done:
        break;
    }
    m_requests.erase(found);
    auto body = transfer->response.body.take();
    lock.unlock();
    // Asked after the body is taken: a transfer paused for room goes on only once the thread
    // wakes.
    if (m_thread.room_wanted())
        m_thread.wake();
    return bytes_answer(std::move(body));
}

Answer HttpRequests::cancel(std::uint64_t rid)
{
    std::optional<oneshot::Sender<Answer>> waiting;
    {
        std::lock_guard lock(m_mutex);
        auto found = m_requests.find(rid);
        if (found == m_requests.end())
            return error_message(no_request(rid));
        auto transfer = std::move(found->second);
        m_requests.erase(found);
        // Set under the same lock as the erase, so a finish that comes later returns early and the
        // waiting send gets one answer, this one.
        transfer->cancelled = true;
        // The page may send the next body at once; the bytes go when the thread lets go.
        (void)transfer->unsent.take();
        waiting.swap(transfer->waiting_send);
        if (transfer->phase == Phase::Running)
            m_to_stop.push_back(std::move(transfer));
    }
    m_thread.wake();
    if (waiting)
        (void)std::move(*waiting).send(error_message(cancelled_text));
    return json_answer("null");
}

void HttpRequests::stop()
{
    std::vector<oneshot::Sender<Answer>> waiting;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return;
        // A start that got the lock earlier has its entry cleared below; one that gets it later is
        // refused.
        m_stopping = true;
        for (auto& [rid, transfer] : m_requests) {
            transfer->cancelled = true;
            if (transfer->waiting_send)
                waiting.push_back(std::move(*transfer->waiting_send));
        }
        m_requests.clear();
        m_ended.clear();
        m_to_start.clear();
        m_to_stop.clear();
    }
    m_thread.wake();
    // Joined without the mutex, which the thread itself needs in take_work and finish; holding it
    // here could block both for ever.
    m_thread.join();
    for (auto& send : waiting)
        (void)std::move(send).send(error_message(cancelled_text));
    // The answers reach their calls through the runtime, which may stop as soon as
    // this returns: let it hand them over first, if it is still there to do so.
    (void)m_waiting_sends.wait_for(0, worker_exit_grace);
}

std::size_t HttpRequests::named() const
{
    std::lock_guard lock(m_mutex);
    return m_requests.size();
}

} // namespace framework::plugins::http
