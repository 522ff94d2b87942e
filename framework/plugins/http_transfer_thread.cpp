#include "framework/plugins/http_transfer_thread.hpp"

#include "framework/plugins/http_requests.hpp"
#include "framework/plugins/request_headers.hpp"
#include "framework/plugins/url_pattern.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <utility>
#include <vector>

namespace framework::plugins::http {

namespace {

std::string trimmed(std::string_view text)
{
    auto const first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    auto const last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

int on_connected(void* hop, char*, char*, int, int)
{
    static_cast<Hop*>(hop)->connected = true;
    return CURL_PREREQFUNC_OK;
}

} // namespace

std::size_t TransferThread::on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& hop = *static_cast<Hop*>(user);
    auto& response = hop.response;
    std::string_view const line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // The head tells whether its origin's connections carry many requests at once.
        auto& thread = *hop.sink.owner;
        if (line.size() > 5 && std::isdigit(static_cast<unsigned char>(line[5])))
            if (auto found = thread.m_on_network.find(hop.sink.easy); found != thread.m_on_network.end())
                thread.m_queue.learned(found->second->request.origin, line[5] >= '2');
        // A new response head (after 100 Continue, for example) replaces the last one.
        response.headers.clear();
        auto const code_start = line.find(' ');
        auto const reason_start = code_start == std::string_view::npos ? code_start : line.find(' ', code_start + 1);
        response.status_text = reason_start == std::string_view::npos ? "" : trimmed(line.substr(reason_start + 1));
    } else if (auto const colon = line.find(':'); colon != std::string_view::npos) {
        auto name = trimmed(line.substr(0, colon));
        // The cookie engine reads these itself; the page never sees them.
        if (!is_forbidden_response_header(name))
            response.headers.emplace_back(std::move(name), trimmed(line.substr(colon + 1)));
    }
    return size * count;
}

namespace {

// Milliseconds from now until the clock reads `deadline`, rounded up.
int poll_timeout(platform::MonotonicClock const& clock, std::optional<platform::Instant> deadline)
{
    if (!deadline)
        return INT_MAX;
    auto const at = clock.steady_time_of(*deadline);
    if (at == std::chrono::steady_clock::time_point::max())
        return INT_MAX;
    auto const wait = std::chrono::ceil<std::chrono::milliseconds>(at - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(wait, 0, INT_MAX));
}

std::optional<platform::Instant> sooner(std::optional<platform::Instant> a, std::optional<platform::Instant> b)
{
    if (!a || !b)
        return a ? a : b;
    return std::min(*a, *b);
}

} // namespace

TransferThread::TransferThread(HttpRequests& requests)
    : m_requests(requests)
    , m_settings(requests.m_settings)
    , m_unread_bodies(requests.m_unread_bodies)
    , m_multi(curl_multi_init())
{
    // The facility's own queue keeps hops within these bounds and in order; libcurl's
    // bound the connections it keeps open for reuse as well.
    curl_multi_setopt(m_multi, CURLMOPT_MAX_HOST_CONNECTIONS, max_connections_per_host);
    curl_multi_setopt(m_multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, m_queue.max_hops_in_all());
    // Requests to an HTTP/2 server share its connections.
    curl_multi_setopt(m_multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(m_multi, CURLMOPT_MAX_CONCURRENT_STREAMS, max_streams_per_connection);
    // A clock moved by hand has no time to sleep until; its moves wake the thread.
    m_clock_listener = m_settings.clock->add_move_listener([this] { wake(); });
    m_thread = std::thread([this] { run(); });
}

TransferThread::~TransferThread()
{
    m_settings.clock->remove_move_listener(m_clock_listener);
    curl_multi_cleanup(m_multi);
}

curl_socket_t TransferThread::open_socket(void* self, curlsocktype, curl_sockaddr* address)
{
    int const fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0)
        return CURL_SOCKET_BAD;
    static_cast<TransferThread*>(self)->m_sockets.add();
    return fd;
}

int TransferThread::close_socket(void* self, curl_socket_t fd)
{
    static_cast<TransferThread*>(self)->m_sockets.remove();
    return ::close(fd);
}

std::size_t TransferThread::on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& sink = *static_cast<BodySink*>(user);
    auto const length = size * count;
    // Failing the write ends the transfer; nothing more is read.
    if (length > sink.max_bytes - sink.body->size()) {
        sink.overflow = Overflow::Body;
        return 0;
    }
    if (!sink.length_set_aside) {
        // Room for the whole announced body at once: bodies that arrive side by side
        // must not each fill part of the room and all wait for more.
        curl_off_t announced = -1;
        curl_easy_getinfo(sink.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        auto const wanted = announced > 0 ? std::min(static_cast<std::size_t>(announced), sink.max_bytes) : 0;
        if (wanted > 0 && !sink.body->set_aside(wanted))
            return sink.owner->wait_for_room(sink, wanted) ? CURL_WRITEFUNC_PAUSE : 0;
        sink.length_set_aside = true;
    }
    if (!sink.body->append(data, length))
        return sink.owner->wait_for_room(sink, length - std::min(length, sink.body->set_aside())) ? CURL_WRITEFUNC_PAUSE : 0;
    auto const held = sink.body->size();
    for (auto peak = sink.peak->load(); held > peak && !sink.peak->compare_exchange_weak(peak, held);) { }
    return length;
}

bool TransferThread::wait_for_room(BodySink& sink, std::size_t bytes)
{
    // Bodies that have arrived give their room back only when the page reads them;
    // bodies still arriving give it back once they have arrived and are read.
    auto const limit = m_unread_bodies.limit();
    if (sink.body->held() + bytes > limit - std::min(m_unread_bodies.arrived(), limit)) {
        sink.overflow = Overflow::UnreadBodies;
        return false;
    }
    sink.waiting_for = bytes;
    // A transfer paused again as it resumes keeps its turn.
    if (m_resuming == sink.easy)
        m_paused.push_front(sink.easy);
    else
        m_paused.push_back(sink.easy);
    m_room_wanted = true;
    return true;
}

// Resumes the paused transfers, in the order they paused, while the room one waits
// for is free.
void TransferThread::resume_paused()
{
    while (!m_paused.empty()) {
        CURL* easy = m_paused.front();
        auto& sink = m_on_network.at(easy)->hop->sink;
        if (sink.waiting_for > m_unread_bodies.limit() - m_unread_bodies.held()) {
            // When paused bodies hold all the room, none can arrive and so none can
            // be read: the newest of them gives its room up. Only this thread takes
            // room, so a room still held by others will come back.
            std::size_t held_by_paused = 0;
            std::shared_ptr<Transfer> newest;
            for (CURL* paused : m_paused) {
                auto const& transfer = m_on_network.at(paused);
                auto const held = transfer->hop->response.body.held();
                held_by_paused += held;
                if (held > 0 && (!newest || transfer->order > newest->order))
                    newest = transfer;
            }
            if (!newest || held_by_paused < m_unread_bodies.held())
                break;
            fail_on_network(newest->hop->easy.get(), body_refusal(Overflow::UnreadBodies));
            continue;
        }
        m_paused.pop_front();
        m_resuming = easy;
        // Hands the held bytes to on_body again; a refusal there ends the transfer.
        auto const resumed = curl_easy_pause(easy, CURLPAUSE_CONT);
        m_resuming = nullptr;
        if (resumed != CURLE_OK)
            fail_on_network(easy, sink.overflow != Overflow::None ? body_refusal(sink.overflow) : curl_easy_strerror(resumed));
    }
    m_room_wanted = !m_paused.empty();
}

std::string TransferThread::body_refusal(Overflow overflow) const
{
    if (overflow == Overflow::Body)
        return "the response body is larger than " + std::to_string(m_settings.max_body_bytes) + " bytes";
    return "the response bodies waiting to be read would pass " + std::to_string(m_unread_bodies.limit()) + " bytes";
}

std::string TransferThread::not_connected() const
{
    return "the request did not connect within " + std::to_string(m_settings.connect_timeout.count()) + " milliseconds";
}

std::expected<std::unique_ptr<Hop>, std::string> TransferThread::make_hop(Transfer& transfer)
{
    Request const& request = transfer.request;
    // On the heap: libcurl keeps pointers to the hop's response, sink, error buffer
    // and flags.
    auto made = std::make_unique<Hop>();
    Hop& hop = *made;
    hop.easy.reset(curl_easy_init());
    if (!hop.easy)
        return std::unexpected(std::string("cannot start libcurl"));
    CURL* easy = hop.easy.get();
    hop.response.body = HeldBody(m_unread_bodies);
    hop.sink = { this, easy, &hop.response.body, m_settings.max_body_bytes, &m_peak_body };
    curl_easy_setopt(easy, CURLOPT_SHARE, m_requests.m_jar.share());
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, ""); // the cookie engine, over the shared jar
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L); // each hop is checked against the scope here
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &TransferThread::open_socket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &TransferThread::close_socket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    // Waits for a connection that may turn out to be HTTP/2 rather than open another.
    // Only TLS tells that (by ALPN, as the connection is made); over plain HTTP the
    // wait would last until the first response.
    if (request.url.starts_with("https:"))
        curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &on_connected);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &hop);
    // What is left of the time since the call; this thread's own check on the
    // facility's clock fails the hop at the same moment.
    auto const left = std::chrono::ceil<std::chrono::milliseconds>(transfer.connect_by.since(m_settings.clock->now()));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, static_cast<long>(left.count())));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, m_settings.stall_bytes_per_second);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(m_settings.stall_time.count()));
    // A body announced larger than the bound is refused before it is read.
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(m_settings.max_body_bytes));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, hop.error.data());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop.sink);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &TransferThread::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);

    if (request.body) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        // Sent from the request's own copy, which outlives every hop that sends it.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
        if (request.method != "POST")
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    curl_slist* list = nullptr;
    for (auto const& [name, value] : request.headers) {
        auto const line = value.empty() ? name + ";" : name + ": " + value;
        auto* grown = curl_slist_append(list, line.c_str());
        if (!grown) {
            curl_slist_free_all(list);
            return std::unexpected(std::string("out of memory"));
        }
        list = grown;
    }
    hop.headers.reset(list);
    if (list)
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    return made;
}

void TransferThread::run()
{
    for (;;) {
        auto work = m_requests.take_work();
        if (!work)
            break;
        for (auto& transfer : work->starting) {
            auto const connect_by = transfer->connect_by;
            m_queue.queue(std::move(transfer), connect_by, TransferQueue::Turn::Last);
        }
        for (auto const& transfer : work->stopping) {
            if (transfer->hop) {
                take_off_network(transfer->hop->easy.get());
                transfer->hop.reset();
            } else if (transfer->queued) {
                m_queue.remove(transfer);
            }
            m_requests.drop_request_body(*transfer);
        }
        work->stopping.clear();
        // Before any waiting transfer starts, so that one past its time never does.
        fail_unconnected();
        start_waiting();

        int running = 0;
        curl_multi_perform(m_multi, &running);
        std::vector<std::pair<CURL*, CURLcode>> ended;
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(m_multi, &queued))
            if (message->msg == CURLMSG_DONE)
                ended.emplace_back(message->easy_handle, message->data.result);
        for (auto [easy, result] : ended)
            hop_ended(easy, result);
        auto const next_deadline = fail_unconnected();
        start_waiting();
        resume_paused();
        // Sleeps until a socket is ready, libcurl's own next deadline, the next
        // stale response (this pass's ends among them) or connect deadline, or a
        // wake-up from a command, a body read or a clock moved by hand; a new hop's
        // deadline is now, so it never waits here.
        curl_multi_poll(m_multi, nullptr, 0, poll_timeout(*m_settings.clock, sooner(m_requests.drop_stale(), next_deadline)), nullptr);
    }
    for (auto& [easy, transfer] : m_on_network) {
        curl_multi_remove_handle(m_multi, easy);
        transfer->hop.reset();
    }
    m_on_network.clear();
    m_paused.clear();
    m_queue.clear();
}

std::optional<platform::Instant> TransferThread::fail_unconnected()
{
    auto const now = m_settings.clock->now();
    while (auto transfer = m_queue.take_due(now)) {
        if (transfer->queued) {
            m_queue.remove(transfer);
            m_requests.finish(*transfer, Phase::Failed, {}, not_connected());
        } else if (transfer->hop && !transfer->hop->connected) {
            fail_on_network(transfer->hop->easy.get(), not_connected());
        }
    }
    return m_queue.next_deadline();
}

// Starts the waiting transfers that have a place, oldest first.
void TransferThread::start_waiting()
{
    while (auto transfer = m_queue.take_next())
        begin(std::move(transfer));
}

// Given a place by start_waiting, which it frees unless the hop goes on the network.
void TransferThread::begin(std::shared_ptr<Transfer> transfer)
{
    if (m_requests.cancelled(*transfer)) {
        m_queue.release(transfer->request.origin);
        return;
    }
    auto hop = make_hop(*transfer);
    if (!hop) {
        m_queue.release(transfer->request.origin);
        m_requests.finish(*transfer, Phase::Failed, {}, hop.error());
        return;
    }
    transfer->hop = std::move(*hop);
    CURL* easy = transfer->hop->easy.get();
    if (curl_multi_add_handle(m_multi, easy) != CURLM_OK) {
        transfer->hop.reset();
        m_queue.release(transfer->request.origin);
        m_requests.finish(*transfer, Phase::Failed, {}, "cannot start the transfer");
        return;
    }
    m_on_network.emplace(easy, std::move(transfer));
}

// Frees the hop's place; the transfer keeps its hop.
std::shared_ptr<Transfer> TransferThread::take_off_network(CURL* easy)
{
    auto found = m_on_network.find(easy);
    if (found == m_on_network.end())
        return nullptr;
    auto transfer = std::move(found->second);
    m_on_network.erase(found);
    curl_multi_remove_handle(m_multi, easy);
    std::erase(m_paused, easy);
    m_queue.release(transfer->request.origin);
    return transfer;
}

void TransferThread::fail_on_network(CURL* easy, std::string error)
{
    auto transfer = take_off_network(easy);
    if (!transfer)
        return;
    // The hop's body goes back to the budget before anyone is told.
    transfer->hop.reset();
    m_requests.finish(*transfer, Phase::Failed, {}, std::move(error));
}

void TransferThread::hop_ended(CURL* easy, CURLcode result)
{
    auto transfer = take_off_network(easy);
    if (!transfer)
        return;
    auto hop = std::move(transfer->hop);
    Request& request = transfer->request;
    // The hop's body goes back to the budget before anyone is told.
    auto fail = [&](std::string error) {
        hop.reset();
        m_requests.finish(*transfer, Phase::Failed, {}, std::move(error));
    };

    if (result == CURLE_FILESIZE_EXCEEDED)
        return fail(body_refusal(Overflow::Body));
    if (hop->sink.overflow != Overflow::None)
        return fail(body_refusal(hop->sink.overflow));
    // libcurl words a stall and a connect timeout alike; the connection tells them apart.
    if (result == CURLE_OPERATION_TIMEDOUT)
        return fail(hop->connected ? "the transfer stalled: under " + std::to_string(m_settings.stall_bytes_per_second)
                    + " bytes a second for " + std::to_string(m_settings.stall_time.count()) + " seconds"
                                   : not_connected());
    if (result != CURLE_OK)
        return fail(hop->error[0] ? std::string(hop->error.data()) : curl_easy_strerror(result));

    long status = 0;
    char* redirect = nullptr;
    char* effective = nullptr;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &redirect);
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
    if (status >= 300 && status < 400 && redirect && request.max_redirections > 0) {
        std::string const target(redirect);
        AccessGrant const access { request.scope ? &*request.scope : nullptr,
            request.global_scope ? &*request.global_scope : nullptr };
        auto parsed = parse_url(target);
        if (!parsed || !url_in_scope(access, *parsed))
            return fail(not_allowed(target));
        if (++transfer->redirects > request.max_redirections)
            return fail("too many redirects");
        request.url = parsed->normalized;
        request.origin = origin_of(*parsed);
        hop.reset();
        if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
            request.method = "GET";
            m_requests.drop_request_body(*transfer);
        }
        // The next hop goes before every transfer that has not started, and has the
        // whole connect timeout from now: the request did connect.
        m_queue.queue(std::move(transfer), m_settings.clock->now().plus(m_settings.connect_timeout), TransferQueue::Turn::First);
        return;
    }
    hop->response.status = status;
    hop->response.url = effective ? effective : request.url;
    m_requests.finish(*transfer, Phase::Done, std::move(hop->response), {});
}

} // namespace framework::plugins::http
