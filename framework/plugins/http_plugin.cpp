#include "framework/plugins/http_plugin.hpp"

#include "framework/app.hpp"
#include "framework/ascii.hpp"
#include "framework/command.hpp"
#include "framework/command_args.hpp"
#include "framework/plugins/private_files.hpp"
#include "framework/plugins/request_headers.hpp"
#include "framework/plugins/url_pattern.hpp"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace framework::plugins {

namespace {

std::string origin_of(ParsedUrl const& url) { return url.scheme + "://" + url.host + ":" + url.port; }

std::string not_allowed(std::string_view url) { return "url not allowed on the configured scope: " + std::string(url); }

constexpr std::string_view cancelled_text = "the request was cancelled";

// The fetch standard's own bound, whatever the page asks for.
constexpr std::uint64_t max_redirections = 20;
constexpr long max_connections_per_host = 6;
constexpr long max_connections_in_all = 256;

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

// A body whose bytes count against the budget until it is read or freed.
class HeldBody {
public:
    HeldBody() = default;
    explicit HeldBody(BodyBudget& budget)
        : m_budget(&budget)
    {
    }
    HeldBody(HeldBody&& other) noexcept
        : m_budget(std::exchange(other.m_budget, nullptr))
        , m_bytes(std::exchange(other.m_bytes, {}))
    {
    }
    HeldBody& operator=(HeldBody&& other) noexcept
    {
        if (this != &other) {
            let_go();
            m_budget = std::exchange(other.m_budget, nullptr);
            m_bytes = std::exchange(other.m_bytes, {});
        }
        return *this;
    }
    ~HeldBody() { let_go(); }

    std::size_t size() const { return m_bytes.size(); }
    // False, with nothing added, when the budget has no room for `length` more bytes.
    bool append(char const* data, std::size_t length)
    {
        if (!m_budget || !m_budget->take(length))
            return false;
        m_bytes.append(data, length);
        return true;
    }
    // The bytes, read: they no longer count.
    std::string take()
    {
        auto bytes = std::exchange(m_bytes, {});
        if (m_budget)
            m_budget->give_back(bytes.size());
        return bytes;
    }

private:
    void let_go() { (void)take(); }

    BodyBudget* m_budget = nullptr;
    std::string m_bytes;
};

struct Response {
    long status = 0;
    std::string status_text;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    HeldBody body;
};

struct Request {
    std::string method = "GET";
    std::string url; // normalized, already inside the scope
    std::string origin; // scheme://host:port of `url`, what the connection bounds count by
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    std::uint64_t max_redirections = framework::plugins::max_redirections;
    // Copies, so that redirects are judged by the scope the call was granted.
    std::optional<CommandScope> scope;
    std::optional<CommandScope> global_scope;
};

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

enum class Overflow : std::uint8_t { None, Body, UnreadBodies };

// Where one hop's body goes, with the bounds it may not pass.
struct BodySink {
    HeldBody* body = nullptr;
    std::size_t max_bytes = 0;
    std::atomic<std::size_t>* peak = nullptr;
    Overflow overflow = Overflow::None;
};

// One request to one URL; a redirect makes the next hop.
struct Hop {
    Easy easy;
    std::unique_ptr<curl_slist, ListDeleter> headers;
    Response response;
    BodySink sink;
    std::array<char, CURL_ERROR_SIZE> error {};
};

enum class Phase : std::uint8_t { Running, Done, Failed };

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
    // Guarded by the facility's mutex.
    bool cancelled = false;
    Phase phase = Phase::Running;
    platform::Instant ended_at; // once the phase is no longer Running
    Response response;
    std::string error;
    std::optional<Resolver> waiting_send;

private:
    LiveTransfers& m_live;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& sink = *static_cast<BodySink*>(user);
    auto const length = size * count;
    // Failing the write ends the transfer; nothing more is read.
    if (length > sink.max_bytes - sink.body->size()) {
        sink.overflow = Overflow::Body;
        return 0;
    }
    if (!sink.body->append(data, length)) {
        sink.overflow = Overflow::UnreadBodies;
        return 0;
    }
    auto const held = sink.body->size();
    for (auto peak = sink.peak->load(); held > peak && !sink.peak->compare_exchange_weak(peak, held);) { }
    return length;
}

std::string trimmed(std::string_view text)
{
    auto const first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    auto const last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& response = *static_cast<Response*>(user);
    std::string_view const line(data, size * count);
    if (line.starts_with("HTTP/")) {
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

// The plugin's state: the cookie jar every request uses, the requests the page can
// name, and the one thread that moves every transfer.
class HttpTransfers {
public:
    explicit HttpTransfers(HttpSettings settings);
    ~HttpTransfers();
    HttpTransfers(HttpTransfers const&) = delete;
    HttpTransfers& operator=(HttpTransfers const&) = delete;

    std::expected<void, std::string> load_jar(std::filesystem::path path);
    std::expected<void, std::string> write_jar();

    // The commands; each answers at once except `send`, which may answer when the
    // transfer ends.
    Answer start(Request request);
    void send(std::uint64_t rid, Resolver resolver);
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
    static void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* self)
    {
        static_cast<HttpTransfers*>(self)->m_share_locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].lock();
    }
    static void unlock_share(CURL*, curl_lock_data data, void* self)
    {
        static_cast<HttpTransfers*>(self)->m_share_locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
    }
    // Every socket libcurl opens and closes, counted.
    static curl_socket_t open_socket(void* self, curlsocktype, curl_sockaddr* address)
    {
        int const fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        if (fd < 0)
            return CURL_SOCKET_BAD;
        static_cast<HttpTransfers*>(self)->m_sockets.add();
        return fd;
    }
    static int close_socket(void* self, curl_socket_t fd)
    {
        static_cast<HttpTransfers*>(self)->m_sockets.remove();
        return ::close(fd);
    }

    // On the transfer thread.
    void run();
    void start_waiting();
    void begin(std::shared_ptr<Transfer> transfer);
    void free_slot(std::string const& origin);
    void hop_ended(CURL* easy, CURLcode result);
    void finish(Transfer& transfer, Phase phase, Response response, std::string error);
    std::expected<std::unique_ptr<Hop>, std::string> make_hop(Request const& request);

    // Under the mutex. Answers when the next unread response goes stale.
    std::optional<platform::Instant> drop_stale_responses();

    HttpSettings const m_settings;
    CURLSH* const m_share;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> m_share_locks;
    std::filesystem::path m_jar_path;
    CURLM* const m_multi;
    std::atomic<std::size_t> m_peak_body { 0 };
    BodyBudget m_unread_bodies;
    LiveTransfers m_live;
    Gauge m_sockets;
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

    // The transfer thread's: hops on the network by origin and in all, and the
    // transfers waiting for a place, in the order they came.
    std::map<CURL*, std::shared_ptr<Transfer>> m_on_network;
    std::map<std::string, long> m_hops_per_origin;
    long const m_max_hops_in_all;
    std::deque<std::shared_ptr<Transfer>> m_waiting;
    std::thread m_thread;
};

// A quarter of the descriptors the process may open, at most a browser's whole pool.
long connections_in_all()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY
        || limit.rlim_cur / 4 >= static_cast<rlim_t>(max_connections_in_all))
        return max_connections_in_all;
    return std::max(1L, static_cast<long>(limit.rlim_cur / 4));
}

HttpTransfers::HttpTransfers(HttpSettings settings)
    : m_settings(std::move(settings))
    , m_share(curl_share_init())
    , m_multi(curl_multi_init())
    , m_unread_bodies(m_settings.max_unread_body_bytes)
    , m_max_hops_in_all(connections_in_all())
{
    curl_share_setopt(m_share, CURLSHOPT_LOCKFUNC, &HttpTransfers::lock_share);
    curl_share_setopt(m_share, CURLSHOPT_UNLOCKFUNC, &HttpTransfers::unlock_share);
    curl_share_setopt(m_share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    // The facility's own queue keeps hops within these bounds and in order; libcurl's
    // bound the connections it keeps open for reuse as well.
    curl_multi_setopt(m_multi, CURLMOPT_MAX_HOST_CONNECTIONS, max_connections_per_host);
    curl_multi_setopt(m_multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, m_max_hops_in_all);
    // A clock moved by hand has no time to sleep until; its moves wake the thread.
    m_clock_listener = m_settings.clock->add_move_listener([this] { curl_multi_wakeup(m_multi); });
    m_thread = std::thread([this] { run(); });
}

HttpTransfers::~HttpTransfers()
{
    stop();
    m_settings.clock->remove_move_listener(m_clock_listener);
    curl_multi_cleanup(m_multi);
    curl_share_cleanup(m_share);
}

std::expected<void, std::string> HttpTransfers::load_jar(std::filesystem::path path)
{
    // Created when absent, tightened when loose; the jar is libcurl's cookie format.
    if (auto ready = ensure_private_file(path); !ready)
        return std::unexpected("cannot open the cookie jar: " + ready.error());
    m_jar_path = std::move(path);
    Easy loader(curl_easy_init());
    if (!loader)
        return std::unexpected(std::string("cannot start libcurl"));
    curl_easy_setopt(loader.get(), CURLOPT_SHARE, m_share);
    curl_easy_setopt(loader.get(), CURLOPT_COOKIEFILE, m_jar_path.c_str());
    curl_easy_setopt(loader.get(), CURLOPT_COOKIELIST, "RELOAD");
    return {};
}

std::expected<void, std::string> HttpTransfers::write_jar()
{
    if (m_jar_path.empty())
        return {};
    // libcurl would write the jar itself with the umask's mode; take its lines and
    // write them privately instead.
    Easy reader(curl_easy_init());
    if (!reader)
        return std::unexpected(std::string("cannot start libcurl"));
    curl_easy_setopt(reader.get(), CURLOPT_SHARE, m_share);
    curl_slist* cookies = nullptr;
    if (curl_easy_getinfo(reader.get(), CURLINFO_COOKIELIST, &cookies) != CURLE_OK)
        return std::unexpected(std::string("cannot read the cookies"));
    std::unique_ptr<curl_slist, ListDeleter> owned(cookies);
    std::string text = "# Netscape HTTP Cookie File\n";
    for (auto const* line = cookies; line; line = line->next)
        text.append(line->data).push_back('\n');
    return replace_private_file(m_jar_path, text);
}

std::expected<std::unique_ptr<Hop>, std::string> HttpTransfers::make_hop(Request const& request)
{
    // On the heap: libcurl keeps pointers to the response, the sink and the error buffer.
    auto made = std::make_unique<Hop>();
    Hop& hop = *made;
    hop.easy.reset(curl_easy_init());
    if (!hop.easy)
        return std::unexpected(std::string("cannot start libcurl"));
    hop.response.body = HeldBody(m_unread_bodies);
    hop.sink = { &hop.response.body, m_settings.max_body_bytes, &m_peak_body };
    CURL* easy = hop.easy.get();
    curl_easy_setopt(easy, CURLOPT_SHARE, m_share);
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
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_settings.connect_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, m_settings.stall_bytes_per_second);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(m_settings.stall_time.count()));
    // A body announced larger than the bound is refused before it is read.
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(m_settings.max_body_bytes));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, hop.error.data());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop.sink);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop.response);

    if (request.body) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, request.body->c_str());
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
        std::ranges::move(starting, std::back_inserter(m_waiting));
        for (auto const& transfer : stopping) {
            if (!transfer->hop) {
                std::erase(m_waiting, transfer);
                continue;
            }
            CURL* easy = transfer->hop->easy.get();
            curl_multi_remove_handle(m_multi, easy);
            m_on_network.erase(easy);
            transfer->hop.reset();
            free_slot(transfer->request.origin);
        }
        stopping.clear();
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
        start_waiting();
        // Sleeps until a socket is ready, libcurl's own next deadline, the next
        // stale response, or a wake-up from a command or a clock moved by hand; a
        // new hop's deadline is now, so it never waits here.
        curl_multi_poll(m_multi, nullptr, 0, poll_timeout(*m_settings.clock, next_stale), nullptr);
    }
    for (auto& [easy, transfer] : m_on_network) {
        curl_multi_remove_handle(m_multi, easy);
        transfer->hop.reset();
    }
    m_on_network.clear();
}

// Starts the waiting transfers that have a place, oldest first; one whose origin is
// full lets those behind it to other origins go by.
void HttpTransfers::start_waiting()
{
    for (auto next = m_waiting.begin();
         next != m_waiting.end() && static_cast<long>(m_on_network.size()) < m_max_hops_in_all;) {
        auto& on_origin = m_hops_per_origin[(*next)->request.origin];
        if (on_origin >= max_connections_per_host) {
            ++next;
            continue;
        }
        ++on_origin;
        auto transfer = std::move(*next);
        next = m_waiting.erase(next);
        begin(std::move(transfer));
    }
}

void HttpTransfers::free_slot(std::string const& origin)
{
    if (auto found = m_hops_per_origin.find(origin); found != m_hops_per_origin.end() && --found->second == 0)
        m_hops_per_origin.erase(found);
}

// Given a place by start_waiting, which it frees unless the hop goes on the network.
void HttpTransfers::begin(std::shared_ptr<Transfer> transfer)
{
    {
        std::lock_guard lock(m_mutex);
        if (transfer->cancelled)
            return free_slot(transfer->request.origin);
    }
    auto hop = make_hop(transfer->request);
    if (!hop) {
        free_slot(transfer->request.origin);
        finish(*transfer, Phase::Failed, {}, hop.error());
        return;
    }
    transfer->hop = std::move(*hop);
    CURL* easy = transfer->hop->easy.get();
    if (curl_multi_add_handle(m_multi, easy) != CURLM_OK) {
        transfer->hop.reset();
        free_slot(transfer->request.origin);
        finish(*transfer, Phase::Failed, {}, "cannot start the transfer");
        return;
    }
    m_on_network.emplace(easy, std::move(transfer));
}

void HttpTransfers::hop_ended(CURL* easy, CURLcode result)
{
    auto found = m_on_network.find(easy);
    if (found == m_on_network.end())
        return;
    auto transfer = std::move(found->second);
    m_on_network.erase(found);
    curl_multi_remove_handle(m_multi, easy);
    free_slot(transfer->request.origin);
    auto hop = std::move(transfer->hop);
    Request& request = transfer->request;
    // The hop's body goes back to the budget before anyone is told.
    auto fail = [&](std::string error) {
        hop.reset();
        finish(*transfer, Phase::Failed, {}, std::move(error));
    };

    if (hop->sink.overflow == Overflow::Body || result == CURLE_FILESIZE_EXCEEDED)
        return fail("the response body is larger than " + std::to_string(m_settings.max_body_bytes) + " bytes");
    if (hop->sink.overflow == Overflow::UnreadBodies)
        return fail("the response bodies waiting to be read would pass " + std::to_string(m_unread_bodies.limit()) + " bytes");
    curl_off_t connected_after = 0;
    curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected_after);
    // libcurl words a stall as a timeout; once connected, that is what it was.
    if (result == CURLE_OPERATION_TIMEDOUT && connected_after > 0)
        return fail("the transfer stalled: under " + std::to_string(m_settings.stall_bytes_per_second)
            + " bytes a second for " + std::to_string(m_settings.stall_time.count()) + " seconds");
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
        if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
            request.method = "GET";
            request.body.reset();
        }
        // The next hop goes before every transfer that has not started.
        hop.reset();
        m_waiting.push_front(std::move(transfer));
        return;
    }
    hop->response.status = status;
    hop->response.url = effective ? effective : request.url;
    finish(*transfer, Phase::Done, std::move(hop->response), {});
}

void HttpTransfers::finish(Transfer& transfer, Phase phase, Response response, std::string error)
{
    std::optional<Resolver> waiting;
    std::string head;
    {
        std::lock_guard lock(m_mutex);
        // A cancelled request has no name left and nobody to tell.
        if (transfer.cancelled)
            return;
        transfer.phase = phase;
        transfer.ended_at = m_settings.clock->now();
        transfer.response = std::move(response);
        transfer.error = std::move(error);
        waiting.swap(transfer.waiting_send);
        if (waiting && phase == Phase::Done)
            head = head_json(transfer.response, transfer.rid);
        // A failure told to a waiting send leaves nothing to read.
        if (waiting && phase == Phase::Failed)
            m_requests.erase(transfer.rid);
        else
            m_ended.push_back(transfer.rid);
    }
    if (!waiting)
        return;
    if (phase == Phase::Done)
        waiting->resolve_json(std::move(head));
    else
        waiting->reject_message(transfer.error);
}

Answer HttpTransfers::start(Request request)
{
    auto transfer = std::make_shared<Transfer>(m_live);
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

std::string no_request(std::uint64_t rid) { return "no request with id " + std::to_string(rid); }

void HttpTransfers::send(std::uint64_t rid, Resolver resolver)
{
    std::unique_lock lock(m_mutex);
    auto found = m_requests.find(rid);
    if (found == m_requests.end()) {
        lock.unlock();
        resolver.reject_message(no_request(rid));
        return;
    }
    Transfer& transfer = *found->second;
    switch (transfer.phase) {
    case Phase::Running:
        if (transfer.waiting_send) {
            lock.unlock();
            resolver.reject_message("the response of request " + std::to_string(rid) + " is already awaited");
            return;
        }
        // Answered when the transfer ends.
        transfer.waiting_send = std::move(resolver);
        return;
    case Phase::Done: {
        auto head = head_json(transfer.response, rid);
        lock.unlock();
        resolver.resolve_json(std::move(head));
        return;
    }
    case Phase::Failed: {
        auto error = std::move(transfer.error);
        m_requests.erase(found);
        lock.unlock();
        resolver.reject_message(error);
        return;
    }
    }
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
    return bytes_answer(std::vector<std::uint8_t>(body.begin(), body.end()));
}

Answer HttpTransfers::cancel(std::uint64_t rid)
{
    std::optional<Resolver> waiting;
    {
        std::lock_guard lock(m_mutex);
        auto found = m_requests.find(rid);
        if (found == m_requests.end())
            return error_message(no_request(rid));
        auto transfer = std::move(found->second);
        m_requests.erase(found);
        transfer->cancelled = true;
        waiting.swap(transfer->waiting_send);
        if (transfer->phase == Phase::Running)
            m_to_stop.push_back(std::move(transfer));
    }
    curl_multi_wakeup(m_multi);
    if (waiting)
        waiting->reject_message(cancelled_text);
    return json_answer("null");
}

void HttpTransfers::stop()
{
    std::vector<Resolver> waiting;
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
    for (auto const& resolver : waiting)
        resolver.reject_message(cancelled_text);
}

HttpUsage HttpTransfers::usage() const
{
    std::lock_guard lock(m_mutex);
    return { m_requests.size(), m_live.count(), m_peak_body.load(), m_unread_bodies.held(), m_sockets.count(),
        m_sockets.peak() };
}

// ---- the commands ----

std::expected<Request, std::string> read_request(Invoke const& call)
{
    auto const* json = std::get_if<JsonPayload>(&call.payload);
    if (!json)
        return std::unexpected(argument_errors::bytes_payload(call.command, "url"));
    auto args = nlohmann::json::parse(json->text, nullptr, false);
    auto invalid = [&](std::string_view key, std::string_view why) {
        return std::unexpected(argument_errors::invalid_type(call.command, key, why));
    };
    if (!args.is_object())
        return invalid("url", "the arguments are not a JSON object");

    Request request;
    auto url = args.find("url");
    if (url == args.end())
        return std::unexpected(argument_errors::missing_key(call.command, "url"));
    if (!url->is_string())
        return invalid("url", "expected a string");
    request.url = url->get<std::string>();

    if (auto method = args.find("method"); method != args.end()) {
        if (!method->is_string() || method->get<std::string>().empty())
            return invalid("method", "expected a method name");
        request.method = method->get<std::string>();
        // A method name is a token; anything else would be written into the request line.
        for (unsigned char c : request.method)
            if (!std::isalnum(c) && c != '-' && c != '_')
                return invalid("method", "expected a method name");
        // As fetch refuses them: a tunnel, or an echo that would show the page the
        // jar's cookies.
        for (std::string_view forbidden : { "CONNECT", "TRACE", "TRACK" })
            if (ascii::iequals(request.method, forbidden))
                return invalid("method", request.method + " is a forbidden method");
    }
    if (auto headers = args.find("headers"); headers != args.end()) {
        if (!headers->is_array())
            return invalid("headers", "expected a list of [name, value] pairs");
        for (auto const& pair : *headers) {
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
                return invalid("headers", "expected a list of [name, value] pairs");
            auto name = pair[0].get<std::string>();
            auto value = pair[1].get<std::string>();
            switch (judge_request_header(name, value)) {
            case HeaderVerdict::Allowed:
                request.headers.emplace_back(std::move(name), std::move(value));
                break;
            case HeaderVerdict::Forbidden:
                // Left out as a browser leaves it out: the facility or the connection owns it.
                break;
            case HeaderVerdict::InvalidName:
                return invalid("headers", "a header name is not an HTTP token");
            case HeaderVerdict::InvalidValue:
                return invalid("headers", "a header value holds a forbidden character");
            }
        }
    }
    if (auto body = args.find("body"); body != args.end() && !body->is_null()) {
        if (!body->is_string())
            return invalid("body", "expected a string");
        request.body = body->get<std::string>();
    }
    if (auto limit = args.find("maxRedirections"); limit != args.end()) {
        if (!limit->is_number_unsigned())
            return invalid("maxRedirections", "expected an unsigned number");
        request.max_redirections = std::min(limit->get<std::uint64_t>(), max_redirections);
    }
    return request;
}

std::expected<HttpTransfers*, std::string> transfers_of(Invoke const& call)
{
    return CommandArgs(call).state<HttpTransfers>("state");
}

Answer fetch(Invoke& call)
{
    auto transfers = transfers_of(call);
    if (!transfers)
        return error_message(transfers.error());
    auto request = read_request(call);
    if (!request)
        return error_message(request.error());
    auto parsed = parse_url(request->url);
    if (!parsed || !url_in_scope(call.access, *parsed))
        return error_message(not_allowed(request->url));
    request->url = parsed->normalized;
    request->origin = origin_of(*parsed);
    if (call.access.scope)
        request->scope = *call.access.scope;
    if (call.access.global_scope)
        request->global_scope = *call.access.global_scope;
    return (*transfers)->start(std::move(*request));
}

// The facility and the request id the call names.
std::expected<std::pair<HttpTransfers*, std::uint64_t>, std::string> named_request(Invoke const& call)
{
    auto transfers = transfers_of(call);
    if (!transfers)
        return std::unexpected(transfers.error());
    CommandArgs args(call);
    auto rid = args.unsigned_integer("rid");
    if (!rid)
        return std::unexpected(rid.error());
    return std::pair { *transfers, *rid };
}

Answer fetch_read_body(Invoke& call)
{
    auto named = named_request(call);
    return named ? named->first->read_body(named->second) : error_message(named.error());
}

Answer fetch_cancel(Invoke& call)
{
    auto named = named_request(call);
    return named ? named->first->cancel(named->second) : error_message(named.error());
}

// Answers when the response has arrived, so its body cannot return the answer.
void fetch_send(Invoke call)
{
    auto named = named_request(call);
    if (!named) {
        call.resolver.reject_message(named.error());
        return;
    }
    named->first->send(named->second, call.resolver);
}

constexpr CommandRow commands[] = {
    { "fetch", InlineBody { &fetch } },
    { "fetch_read_body", InlineBody { &fetch_read_body } },
    { "fetch_cancel", InlineBody { &fetch_cancel } },
    { "fetch_cancel_body", InlineBody { &fetch_cancel } },
};

std::once_flag curl_ready;

} // namespace

std::filesystem::path cache_folder(std::string_view identifier)
{
    std::filesystem::path root;
    if (char const* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/')
        root = xdg;
    else if (char const* home = std::getenv("HOME"); home && home[0] == '/')
        root = std::filesystem::path(home) / ".cache";
    else if (passwd const* user = getpwuid(getuid()); user && user->pw_dir)
        root = std::filesystem::path(user->pw_dir) / ".cache";
    else
        root = "/tmp";
    return root / std::string(identifier);
}

std::optional<HttpUsage> http_usage(App const& app)
{
    auto const* transfers = app.state<HttpTransfers>();
    return transfers ? std::optional(transfers->usage()) : std::nullopt;
}

bool wait_for_freed_transfers(App const& app, std::chrono::milliseconds limit)
{
    auto const* transfers = app.state<HttpTransfers>();
    return transfers && transfers->wait_for_freed_transfers(limit);
}

bool wait_for_open_sockets(App const& app, std::size_t count, std::chrono::milliseconds limit)
{
    auto const* transfers = app.state<HttpTransfers>();
    return transfers && transfers->wait_for_open_sockets(count, limit);
}

Plugin http_plugin(HttpSettings settings)
{
    return Plugin {
        .name = "http",
        .setup = [settings](App& app) -> std::expected<void, std::string> {
            std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
            app.try_manage<HttpTransfers>(settings);
            auto const folder = cache_folder(app.context().config.identifier);
            if (auto ready = ensure_private_folder(folder); !ready)
                return std::unexpected("cannot create the cache folder: " + ready.error());
            return app.state<HttpTransfers>()->load_jar(folder / ".cookies");
        },
        .handler = [](Invoke call) {
            if (call.command == "fetch_send") {
                fetch_send(std::move(call));
                return true;
            }
            return dispatch(commands, std::move(call));
        },
        .on_exit = [](App& app) {
            auto* transfers = app.state<HttpTransfers>();
            if (!transfers)
                return;
            // Transfers still running could set cookies while the jar is written.
            transfers->stop();
            // Nobody is left to tell at exit; the cookies of this run are then lost,
            // as after a fatal end.
            (void)transfers->write_jar();
        },
    };
}

} // namespace framework::plugins
