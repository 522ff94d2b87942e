#include "framework/plugins/http_transfers.hpp"

#include "framework/app.hpp"
#include "framework/plugins/request_headers.hpp"
#include "framework/plugins/url_pattern.hpp"

#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <iterator>
#include <utility>

namespace framework::plugins::http {

constexpr std::string_view cancelled_text = "the request was cancelled";

constexpr long max_connections_per_host = 6;
constexpr long max_connections_in_all = 256;
// The streams libcurl opens on one HTTP/2 connection before it opens another.
constexpr long max_streams_per_connection = 100;

// A body whose bytes, and the room set aside for the rest of it, count against the
// budget until it is read or freed.
class HeldBody {
public:
    HeldBody() = default;
    explicit HeldBody(BodyBudget& budget)
        : m_budget(&budget)
    {
    }
    HeldBody(HeldBody&& other) noexcept { move_from(other); }
    HeldBody& operator=(HeldBody&& other) noexcept
    {
        if (this != &other) {
            let_go();
            move_from(other);
        }
        return *this;
    }
    ~HeldBody() { let_go(); }

    std::size_t size() const { return m_bytes.size(); }
    std::size_t set_aside() const { return m_set_aside; }
    std::size_t held() const { return m_bytes.size() + m_set_aside; }
    // False, with nothing set aside, when the budget has no room for `bytes` more.
    bool set_aside(std::size_t bytes)
    {
        if (!m_budget || !m_budget->take(bytes))
            return false;
        m_set_aside += bytes;
        return true;
    }
    // False, with nothing added, when the budget has no room for the bytes the room
    // set aside does not cover.
    bool append(char const* data, std::size_t length)
    {
        auto const covered = std::min(length, m_set_aside);
        if (!m_budget || (length > covered && !m_budget->take(length - covered)))
            return false;
        m_set_aside -= covered;
        m_bytes.append(data, length);
        return true;
    }
    // The whole body is in: the room it did not use goes back, and its bytes count
    // among those waiting for the page.
    void arrived(std::atomic<std::size_t>& waiting)
    {
        if (m_budget)
            m_budget->give_back(std::exchange(m_set_aside, 0));
        m_arrived = &waiting;
        m_arrived->fetch_add(m_bytes.size());
    }
    // The bytes, read: they no longer count.
    std::string take()
    {
        auto bytes = std::exchange(m_bytes, {});
        if (m_budget)
            m_budget->give_back(bytes.size() + std::exchange(m_set_aside, 0));
        if (m_arrived)
            std::exchange(m_arrived, nullptr)->fetch_sub(bytes.size());
        return bytes;
    }

private:
    void let_go() { (void)take(); }
    void move_from(HeldBody& other)
    {
        m_budget = std::exchange(other.m_budget, nullptr);
        m_arrived = std::exchange(other.m_arrived, nullptr);
        m_bytes = std::exchange(other.m_bytes, {});
        m_set_aside = std::exchange(other.m_set_aside, 0);
    }

    BodyBudget* m_budget = nullptr;
    std::atomic<std::size_t>* m_arrived = nullptr;
    std::string m_bytes;
    std::size_t m_set_aside = 0;
};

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
    HttpTransfers* owner = nullptr;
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
    // Set by libcurl's callbacks: the connection is made (its TLS too, or an open one
    // reused), and the HTTP major version the response head came in.
    bool connected = false;
    int answered_over = 0;
    bool protocol_told = false;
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
    platform::Instant made_at;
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

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& hop = *static_cast<Hop*>(user);
    auto& response = hop.response;
    std::string_view const line(data, size * count);
    if (line.starts_with("HTTP/")) {
        if (line.size() > 5 && std::isdigit(static_cast<unsigned char>(line[5])))
            hop.answered_over = line[5] - '0';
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
    return head.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A quarter of the descriptors the process may open, at most a browser's whole pool.
long connections_in_all()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY
        || limit.rlim_cur / 4 >= static_cast<rlim_t>(max_connections_in_all))
        return max_connections_in_all;
    return std::max(1L, static_cast<long>(limit.rlim_cur / 4));
}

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

std::string no_request(std::uint64_t rid) { return "no request with id " + std::to_string(rid); }

std::optional<platform::Instant> sooner(std::optional<platform::Instant> a, std::optional<platform::Instant> b)
{
    if (!a || !b)
        return a ? a : b;
    return std::min(*a, *b);
}

} // namespace

HttpTransfers::HttpTransfers(HttpSettings settings)
    : m_settings(std::move(settings))
    , m_multi(curl_multi_init())
    , m_unread_bodies(m_settings.max_unread_body_bytes)
    , m_unsent_bodies(m_settings.max_unsent_body_bytes)
    , m_max_hops_in_all(connections_in_all())
{
    // The facility's own queue keeps hops within these bounds and in order; libcurl's
    // bound the connections it keeps open for reuse as well.
    curl_multi_setopt(m_multi, CURLMOPT_MAX_HOST_CONNECTIONS, max_connections_per_host);
    curl_multi_setopt(m_multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, m_max_hops_in_all);
    // Requests to an HTTP/2 server share its connections.
    curl_multi_setopt(m_multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(m_multi, CURLMOPT_MAX_CONCURRENT_STREAMS, max_streams_per_connection);
    // A clock moved by hand has no time to sleep until; its moves wake the thread.
    m_clock_listener = m_settings.clock->add_move_listener([this] { curl_multi_wakeup(m_multi); });
    m_thread = std::thread([this] { run(); });
}

HttpTransfers::~HttpTransfers()
{
    stop();
    m_settings.clock->remove_move_listener(m_clock_listener);
    curl_multi_cleanup(m_multi);
}

curl_socket_t HttpTransfers::open_socket(void* self, curlsocktype, curl_sockaddr* address)
{
    int const fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0)
        return CURL_SOCKET_BAD;
    static_cast<HttpTransfers*>(self)->m_sockets.add();
    return fd;
}

int HttpTransfers::close_socket(void* self, curl_socket_t fd)
{
    static_cast<HttpTransfers*>(self)->m_sockets.remove();
    return ::close(fd);
}

std::size_t HttpTransfers::on_body(char* data, std::size_t size, std::size_t count, void* user)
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

bool HttpTransfers::wait_for_room(BodySink& sink, std::size_t bytes)
{
    // Bodies that have arrived give their room back only when the page reads them;
    // bodies still arriving give it back once they have arrived and are read.
    auto const limit = m_unread_bodies.limit();
    if (sink.body->held() + bytes > limit - std::min(m_arrived_unread.load(), limit)) {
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
void HttpTransfers::resume_paused()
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

std::string HttpTransfers::body_refusal(Overflow overflow) const
{
    if (overflow == Overflow::Body)
        return "the response body is larger than " + std::to_string(m_settings.max_body_bytes) + " bytes";
    return "the response bodies waiting to be read would pass " + std::to_string(m_unread_bodies.limit()) + " bytes";
}

std::string HttpTransfers::not_connected() const
{
    return "the request did not connect within " + std::to_string(m_settings.connect_timeout.count()) + " milliseconds";
}

std::expected<std::unique_ptr<Hop>, std::string> HttpTransfers::make_hop(Transfer& transfer)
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
    curl_easy_setopt(easy, CURLOPT_SHARE, m_jar.share());
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, ""); // the cookie engine, over the shared jar
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L); // each hop is checked against the scope here
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &HttpTransfers::open_socket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &HttpTransfers::close_socket);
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
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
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

void HttpTransfers::run()
{
    for (;;) {
        std::vector<std::shared_ptr<Transfer>> starting;
        std::vector<std::shared_ptr<Transfer>> stopping;
        std::optional<platform::Instant> next_stale;
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                break;
            starting.swap(m_to_start);
            stopping.swap(m_to_stop);
            next_stale = drop_stale_responses();
        }
        for (auto& transfer : starting) {
            auto const connect_by = transfer->made_at.plus(m_settings.connect_timeout);
            queue(std::move(transfer), connect_by, Turn::Last);
        }
        for (auto const& transfer : stopping) {
            if (transfer->hop) {
                take_off_network(transfer->hop->easy.get());
                transfer->hop.reset();
            } else if (transfer->queued) {
                std::erase(m_origins[transfer->request.origin].waiting, transfer);
                transfer->queued = false;
            }
            transfer->request.body.reset();
        }
        stopping.clear();
        // Before any waiting transfer starts, so that one past its time never does.
        fail_unconnected();
        start_waiting();

        int running = 0;
        curl_multi_perform(m_multi, &running);
        learn_protocols();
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
        // stale response or connect deadline, or a wake-up from a command, a body
        // read or a clock moved by hand; a new hop's deadline is now, so it never
        // waits here.
        curl_multi_poll(m_multi, nullptr, 0, poll_timeout(*m_settings.clock, sooner(next_stale, next_deadline)), nullptr);
    }
    for (auto& [easy, transfer] : m_on_network) {
        curl_multi_remove_handle(m_multi, easy);
        transfer->hop.reset();
    }
    m_on_network.clear();
    m_paused.clear();
    m_origins.clear();
    m_deadlines = {};
}

void HttpTransfers::queue(std::shared_ptr<Transfer> transfer, platform::Instant connect_by, Turn turn)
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

std::optional<platform::Instant> HttpTransfers::fail_unconnected()
{
    auto const now = m_settings.clock->now();
    while (!m_deadlines.empty() && m_deadlines.top().at <= now) {
        auto const due = m_deadlines.top();
        m_deadlines.pop();
        auto transfer = due.transfer.lock();
        // Gone, or on a later hop with a deadline of its own.
        if (!transfer || transfer->redirects != due.hop)
            continue;
        if (transfer->queued) {
            std::erase(m_origins[transfer->request.origin].waiting, transfer);
            transfer->queued = false;
            finish(*transfer, Phase::Failed, {}, not_connected());
        } else if (transfer->hop && !transfer->hop->connected) {
            fail_on_network(transfer->hop->easy.get(), not_connected());
        }
    }
    return m_deadlines.empty() ? std::nullopt : std::optional(m_deadlines.top().at);
}

// A hop on an HTTP/2 connection takes a new place only when the open connections'
// streams are taken.
long HttpTransfers::places_in_use() const
{
    long places = 0;
    for (auto const& [name, origin] : m_origins)
        places += origin.multiplexes ? (origin.hops + max_streams_per_connection - 1) / max_streams_per_connection
                                     : origin.hops;
    return places;
}

// Starts the waiting transfers that have a place, oldest first; one whose origin is
// full lets those behind it to other origins go by.
void HttpTransfers::start_waiting()
{
    for (;;) {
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
            return;
        auto transfer = std::move(next->waiting.front());
        next->waiting.pop_front();
        transfer->queued = false;
        ++next->hops;
        begin(std::move(transfer));
    }
}

// Once a hop's response head tells, its origin's connections are known to carry
// many requests at once, or one.
void HttpTransfers::learn_protocols()
{
    for (auto& [easy, transfer] : m_on_network) {
        auto& hop = *transfer->hop;
        if (hop.answered_over == 0 || hop.protocol_told)
            continue;
        hop.protocol_told = true;
        m_origins[transfer->request.origin].multiplexes = hop.answered_over >= 2;
    }
}

// Given a place by start_waiting, which it frees unless the hop goes on the network.
void HttpTransfers::begin(std::shared_ptr<Transfer> transfer)
{
    auto& origin = m_origins[transfer->request.origin];
    {
        std::lock_guard lock(m_mutex);
        if (transfer->cancelled) {
            --origin.hops;
            return;
        }
    }
    auto hop = make_hop(*transfer);
    if (!hop) {
        --origin.hops;
        finish(*transfer, Phase::Failed, {}, hop.error());
        return;
    }
    transfer->hop = std::move(*hop);
    CURL* easy = transfer->hop->easy.get();
    if (curl_multi_add_handle(m_multi, easy) != CURLM_OK) {
        transfer->hop.reset();
        --origin.hops;
        finish(*transfer, Phase::Failed, {}, "cannot start the transfer");
        return;
    }
    m_on_network.emplace(easy, std::move(transfer));
}

// Frees the hop's place; the transfer keeps its hop.
std::shared_ptr<Transfer> HttpTransfers::take_off_network(CURL* easy)
{
    auto found = m_on_network.find(easy);
    if (found == m_on_network.end())
        return nullptr;
    auto transfer = std::move(found->second);
    m_on_network.erase(found);
    curl_multi_remove_handle(m_multi, easy);
    std::erase(m_paused, easy);
    --m_origins[transfer->request.origin].hops;
    return transfer;
}

void HttpTransfers::fail_on_network(CURL* easy, std::string error)
{
    auto transfer = take_off_network(easy);
    if (!transfer)
        return;
    // The hop's body goes back to the budget before anyone is told.
    transfer->hop.reset();
    finish(*transfer, Phase::Failed, {}, std::move(error));
}

void HttpTransfers::hop_ended(CURL* easy, CURLcode result)
{
    auto transfer = take_off_network(easy);
    if (!transfer)
        return;
    auto hop = std::move(transfer->hop);
    Request& request = transfer->request;
    // The hop's body goes back to the budget before anyone is told.
    auto fail = [&](std::string error) {
        hop.reset();
        finish(*transfer, Phase::Failed, {}, std::move(error));
    };

    if (result == CURLE_FILESIZE_EXCEEDED)
        return fail(body_refusal(Overflow::Body));
    if (hop->sink.overflow != Overflow::None)
        return fail(body_refusal(hop->sink.overflow));
    // libcurl words a stall as a timeout; before the connection, that is what it was.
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
            request.body.reset();
            std::lock_guard lock(m_mutex);
            (void)transfer->unsent.take();
        }
        // The next hop goes before every transfer that has not started, and has the
        // whole connect timeout from now: the request did connect.
        queue(std::move(transfer), m_settings.clock->now().plus(m_settings.connect_timeout), Turn::First);
        return;
    }
    hop->response.status = status;
    hop->response.url = effective ? effective : request.url;
    finish(*transfer, Phase::Done, std::move(hop->response), {});
}

void HttpTransfers::finish(Transfer& transfer, Phase phase, Response response, std::string error)
{
    transfer.request.body.reset();
    std::optional<oneshot::Sender<Answer>> waiting;
    std::optional<Answer> end;
    {
        std::lock_guard lock(m_mutex);
        (void)transfer.unsent.take();
        // A cancelled request has no name left and nobody to tell.
        if (transfer.cancelled)
            return;
        transfer.phase = phase;
        transfer.ended_at = m_settings.clock->now();
        transfer.response = std::move(response);
        transfer.response.body.arrived(m_arrived_unread);
        transfer.error = std::move(error);
        waiting.swap(transfer.waiting_send);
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

Answer HttpTransfers::start(Request request)
{
    auto transfer = std::make_shared<Transfer>(m_live);
    transfer->made_at = m_settings.clock->now();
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
        rid = m_next_rid++;
        transfer->rid = rid;
        m_requests.emplace(rid, transfer);
        m_to_start.push_back(std::move(transfer));
    }
    curl_multi_wakeup(m_multi);
    return json_answer(std::to_string(rid));
}

std::optional<platform::Instant> HttpTransfers::drop_stale_responses()
{
    auto const now = m_settings.clock->now();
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

class HttpTransfers::WaitingSend {
public:
    explicit WaitingSend(Gauge& waiting)
        : m_waiting(&waiting)
    {
        m_waiting->add();
    }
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

asio::awaitable<Answer> HttpTransfers::await_end(oneshot::Receiver<Answer> end, WaitingSend)
{
    auto answer = co_await end.receive();
    // Every end of a transfer tells its waiting send; a channel closed without an
    // answer can only be the facility going away.
    co_return answer ? std::move(*answer) : error_message(cancelled_text);
}

Deferred HttpTransfers::send(std::uint64_t rid)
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
        transfer.waiting_send.emplace(std::move(sender));
        return await_end(std::move(receiver), WaitingSend(m_waiting_sends));
    }
    case Phase::Done:
        return json_answer(head_json(transfer.response, rid));
    case Phase::Failed: {
        auto error = std::move(transfer.error);
        m_requests.erase(found);
        return error_message(error);
    }
    }
    return error_message(no_request(rid));
}

Answer HttpTransfers::read_body(std::uint64_t rid)
{
    std::unique_lock lock(m_mutex);
    auto found = m_requests.find(rid);
    if (found == m_requests.end())
        return error_message(no_request(rid));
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
    std::string const body = transfer->response.body.take();
    lock.unlock();
    if (m_room_wanted)
        curl_multi_wakeup(m_multi);
    return bytes_answer(std::vector<std::uint8_t>(body.begin(), body.end()));
}

Answer HttpTransfers::cancel(std::uint64_t rid)
{
    std::optional<oneshot::Sender<Answer>> waiting;
    {
        std::lock_guard lock(m_mutex);
        auto found = m_requests.find(rid);
        if (found == m_requests.end())
            return error_message(no_request(rid));
        auto transfer = std::move(found->second);
        m_requests.erase(found);
        transfer->cancelled = true;
        // The page may send the next body at once; the bytes go when the thread lets go.
        (void)transfer->unsent.take();
        waiting.swap(transfer->waiting_send);
        if (transfer->phase == Phase::Running)
            m_to_stop.push_back(std::move(transfer));
    }
    curl_multi_wakeup(m_multi);
    if (waiting)
        (void)std::move(*waiting).send(error_message(cancelled_text));
    return json_answer("null");
}

void HttpTransfers::stop()
{
    std::vector<oneshot::Sender<Answer>> waiting;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return;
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
    curl_multi_wakeup(m_multi);
    m_thread.join();
    for (auto& send : waiting)
        (void)std::move(send).send(error_message(cancelled_text));
    // The answers reach their calls through the runtime, which may stop as soon as
    // this returns: let it hand them over first, if it is still there to do so.
    (void)m_waiting_sends.wait_for(0, worker_exit_grace);
}

HttpUsage HttpTransfers::usage() const
{
    std::lock_guard lock(m_mutex);
    return { m_requests.size(), m_live.count(), m_peak_body.load(), m_unread_bodies.held(), m_unsent_bodies.held(),
        m_sockets.count(), m_sockets.peak() };
}

} // namespace framework::plugins::http
