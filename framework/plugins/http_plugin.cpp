#include "framework/plugins/http_plugin.hpp"

#include "framework/app.hpp"
#include "framework/command.hpp"
#include "framework/command_args.hpp"
#include "framework/oneshot.hpp"
#include "framework/plugins/url_pattern.hpp"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

namespace framework::plugins {

namespace {

std::string not_allowed(std::string_view url) { return "url not allowed on the configured scope: " + std::string(url); }

struct Response {
    long status = 0;
    std::string status_text;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct Transfer {
    enum class Phase : std::uint8_t { Running, Done, Failed, Cancelled };

    std::atomic<bool> cancel_requested { false };
    std::mutex mutex;
    Phase phase = Phase::Running;
    Response response;
    std::string error;
    // The answer of a fetch_send that arrived before the end.
    std::optional<oneshot::Sender<Answer>> waiting_send;
    std::uint64_t rid = 0;
};

struct Request {
    std::string method = "GET";
    std::string url; // normalized, already inside the scope
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    std::uint64_t max_redirections = 20;
    // Copies, so that redirects are judged by the scope the call was granted.
    std::optional<CommandScope> scope;
    std::optional<CommandScope> global_scope;
};

// The plugin's shared state: the cookie jar every request uses and the live requests.
class HttpState {
public:
    HttpState()
        : m_share(curl_share_init())
    {
        curl_share_setopt(m_share, CURLSHOPT_LOCKFUNC, &HttpState::lock);
        curl_share_setopt(m_share, CURLSHOPT_UNLOCKFUNC, &HttpState::unlock);
        curl_share_setopt(m_share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    }
    ~HttpState() { curl_share_cleanup(m_share); }
    HttpState(HttpState const&) = delete;
    HttpState& operator=(HttpState const&) = delete;

    CURLSH* share() const { return m_share; }

    std::expected<void, std::string> load_jar(std::filesystem::path path);
    void write_jar();

    std::uint64_t add(std::shared_ptr<Transfer> transfer)
    {
        std::lock_guard lock(m_mutex);
        auto const rid = m_next_rid++;
        m_transfers.emplace(rid, std::move(transfer));
        return rid;
    }
    std::shared_ptr<Transfer> find(std::uint64_t rid)
    {
        std::lock_guard lock(m_mutex);
        auto found = m_transfers.find(rid);
        return found == m_transfers.end() ? nullptr : found->second;
    }
    void remove(std::uint64_t rid)
    {
        std::lock_guard lock(m_mutex);
        m_transfers.erase(rid);
    }

private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self)
    {
        static_cast<HttpState*>(self)->m_share_locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self)
    {
        static_cast<HttpState*>(self)->m_share_locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
    }

    CURLSH* m_share;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> m_share_locks;
    std::filesystem::path m_jar_path;
    std::mutex m_mutex;
    std::map<std::uint64_t, std::shared_ptr<Transfer>> m_transfers;
    std::uint64_t m_next_rid = 1;
};

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

std::expected<void, std::string> HttpState::load_jar(std::filesystem::path path)
{
    // Created when absent; the jar file itself is libcurl's cookie format.
    int const fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::unexpected("cannot open the cookie jar " + path.string());
    ::close(fd);
    m_jar_path = std::move(path);
    Easy loader(curl_easy_init());
    if (!loader)
        return std::unexpected(std::string("cannot start libcurl"));
    curl_easy_setopt(loader.get(), CURLOPT_SHARE, m_share);
    curl_easy_setopt(loader.get(), CURLOPT_COOKIEFILE, m_jar_path.c_str());
    curl_easy_setopt(loader.get(), CURLOPT_COOKIELIST, "RELOAD");
    return {};
}

void HttpState::write_jar()
{
    if (m_jar_path.empty())
        return;
    Easy writer(curl_easy_init());
    if (!writer)
        return;
    curl_easy_setopt(writer.get(), CURLOPT_SHARE, m_share);
    curl_easy_setopt(writer.get(), CURLOPT_COOKIEJAR, m_jar_path.c_str());
    curl_easy_setopt(writer.get(), CURLOPT_COOKIELIST, "FLUSH");
}

// ---- one transfer ----

struct Hop {
    Easy easy;
    std::unique_ptr<curl_slist, ListDeleter> headers;
    Response response;
    std::array<char, CURL_ERROR_SIZE> error {};
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    static_cast<Response*>(user)->body.append(data, size * count);
    return size * count;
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
        response.headers.emplace_back(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
    }
    return size * count;
}

// On the heap: libcurl keeps pointers to the response and the error buffer.
std::expected<std::unique_ptr<Hop>, std::string> make_hop(HttpState const& state, Request const& request)
{
    auto made = std::make_unique<Hop>();
    Hop& hop = *made;
    hop.easy.reset(curl_easy_init());
    if (!hop.easy)
        return std::unexpected(std::string("cannot start libcurl"));
    CURL* easy = hop.easy.get();
    curl_easy_setopt(easy, CURLOPT_SHARE, state.share());
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, ""); // the cookie engine, over the shared jar
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L); // each hop is checked against the scope here
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, hop.error.data());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop.response);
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

// Answers true when a waiting fetch_send took the end, which then owns no more of it.
bool finish(Transfer& transfer, Transfer::Phase phase, Response response, std::string error)
{
    std::optional<oneshot::Sender<Answer>> waiting;
    std::string head;
    {
        std::lock_guard lock(transfer.mutex);
        transfer.phase = phase;
        transfer.response = std::move(response);
        transfer.error = std::move(error);
        waiting.swap(transfer.waiting_send);
        if (waiting && phase == Transfer::Phase::Done)
            head = head_json(transfer.response, transfer.rid);
    }
    // A fetch_send that arrived before the end is answered now.
    if (!waiting)
        return false;
    (void)std::move(*waiting).send(phase == Transfer::Phase::Done
            ? json_answer(std::move(head))
            : error_message(phase == Transfer::Phase::Cancelled ? "the request was cancelled" : transfer.error));
    return true;
}

// Drives one request to its end without ever blocking a worker: libcurl does the
// socket work in non-blocking steps and a timer paces the steps.
asio::awaitable<void> perform(std::shared_ptr<HttpState> state, std::shared_ptr<Transfer> transfer, Request request)
{
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    // A failure that a waiting fetch_send has reported leaves nothing to read.
    auto fail = [&](std::string error) {
        if (finish(*transfer, Transfer::Phase::Failed, {}, std::move(error)))
            state->remove(transfer->rid);
    };
    if (!multi) {
        fail("cannot start libcurl");
        co_return;
    }

    for (std::uint64_t redirects = 0;;) {
        auto made = make_hop(*state, request);
        if (!made) {
            fail(made.error());
            co_return;
        }
        Hop& hop = **made;
        curl_multi_add_handle(multi.get(), hop.easy.get());
        int running = 1;
        while (running > 0) {
            if (transfer->cancel_requested) {
                curl_multi_remove_handle(multi.get(), hop.easy.get());
                if (finish(*transfer, Transfer::Phase::Cancelled, {}, {}))
                    state->remove(transfer->rid);
                co_return;
            }
            curl_multi_perform(multi.get(), &running);
            if (running == 0)
                break;
            long wait_ms = -1;
            curl_multi_timeout(multi.get(), &wait_ms);
            wait_ms = (wait_ms < 0 || wait_ms > 5) ? 5 : wait_ms;
            if (wait_ms == 0) {
                co_await asio::post(executor, asio::use_awaitable);
            } else {
                timer.expires_after(std::chrono::milliseconds(wait_ms));
                std::error_code ignored;
                co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            }
        }
        CURLcode result = CURLE_OK;
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued))
            if (message->msg == CURLMSG_DONE)
                result = message->data.result;
        curl_multi_remove_handle(multi.get(), hop.easy.get());
        if (result != CURLE_OK) {
            fail(hop.error[0] ? std::string(hop.error.data()) : std::string(curl_easy_strerror(result)));
            co_return;
        }

        long status = 0;
        char* redirect = nullptr;
        char* effective = nullptr;
        curl_easy_getinfo(hop.easy.get(), CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(hop.easy.get(), CURLINFO_REDIRECT_URL, &redirect);
        curl_easy_getinfo(hop.easy.get(), CURLINFO_EFFECTIVE_URL, &effective);
        if (status >= 300 && status < 400 && redirect && request.max_redirections > 0) {
            std::string const target(redirect);
            AccessGrant const access { request.scope ? &*request.scope : nullptr,
                request.global_scope ? &*request.global_scope : nullptr };
            auto parsed = parse_url(target);
            if (!parsed || !url_in_scope(access, *parsed)) {
                fail(not_allowed(target));
                co_return;
            }
            if (++redirects > request.max_redirections) {
                fail("too many redirects");
                co_return;
            }
            request.url = parsed->normalized;
            if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
                request.method = "GET";
                request.body.reset();
            }
            continue;
        }
        hop.response.status = status;
        hop.response.url = effective ? effective : request.url;
        finish(*transfer, Transfer::Phase::Done, std::move(hop.response), {});
        co_return;
    }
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
    }
    if (auto headers = args.find("headers"); headers != args.end()) {
        if (!headers->is_array())
            return invalid("headers", "expected a list of [name, value] pairs");
        for (auto const& pair : *headers) {
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
                return invalid("headers", "expected a list of [name, value] pairs");
            auto name = pair[0].get<std::string>();
            auto value = pair[1].get<std::string>();
            // A line break would let one header smuggle in others.
            if (name.empty() || name.find_first_of(":\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
                return invalid("headers", "a header name or value holds a forbidden character");
            request.headers.emplace_back(std::move(name), std::move(value));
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
        request.max_redirections = limit->get<std::uint64_t>();
    }
    return request;
}

// The plugin's state as its commands find it: managed by the app at set-up.
struct SharedHttpState {
    std::shared_ptr<HttpState> state;
};

std::shared_ptr<HttpState> const& state_of(Invoke const& call) { return call.app->state<SharedHttpState>()->state; }

Answer fetch(Invoke& call)
{
    auto const& state = state_of(call);
    auto request = read_request(call);
    if (!request)
        return error_message(request.error());
    auto parsed = parse_url(request->url);
    if (!parsed || !url_in_scope(call.access, *parsed))
        return error_message(not_allowed(request->url));
    request->url = parsed->normalized;
    if (call.access.scope)
        request->scope = *call.access.scope;
    if (call.access.global_scope)
        request->global_scope = *call.access.global_scope;

    auto transfer = std::make_shared<Transfer>();
    auto const rid = state->add(transfer);
    transfer->rid = rid;
    call.app->runtime().spawn(perform(state, transfer, std::move(*request)));
    return json_answer(std::to_string(rid));
}

// A live request named by the call's "rid".
struct FoundRequest {
    std::shared_ptr<HttpState> state;
    std::uint64_t rid;
    std::shared_ptr<Transfer> transfer;
};

std::expected<FoundRequest, Answer> find_request(Invoke& call)
{
    CommandArgs args(call);
    auto rid = args.unsigned_integer("rid");
    if (!rid)
        return std::unexpected(error_message(rid.error()));
    auto const& state = state_of(call);
    auto transfer = state->find(*rid);
    if (!transfer)
        return std::unexpected(error_message("no request with id " + std::to_string(*rid)));
    return FoundRequest { state, *rid, std::move(transfer) };
}

asio::awaitable<Answer> fetch_send(Invoke call)
{
    auto found = find_request(call);
    if (!found)
        co_return std::move(found.error());
    auto const& [state, rid, transfer] = *found;
    std::unique_lock lock(transfer->mutex);
    switch (transfer->phase) {
    case Transfer::Phase::Running: {
        if (transfer->waiting_send) {
            lock.unlock();
            co_return error_message("the response of request " + std::to_string(rid) + " is already awaited");
        }
        // Answered when the transfer ends.
        auto [sender, receiver] = oneshot::channel<Answer>();
        transfer->waiting_send.emplace(std::move(sender));
        lock.unlock();
        auto answer = co_await receiver.receive();
        if (!answer)
            co_return error_message("the request was cancelled");
        co_return std::move(*answer);
    }
    case Transfer::Phase::Done: {
        auto head = head_json(transfer->response, rid);
        lock.unlock();
        co_return json_answer(std::move(head));
    }
    case Transfer::Phase::Failed: {
        auto error = transfer->error;
        lock.unlock();
        state->remove(rid);
        co_return error_message(error);
    }
    case Transfer::Phase::Cancelled:
        lock.unlock();
        state->remove(rid);
        co_return error_message("the request was cancelled");
    }
    co_return error_message("the request was cancelled");
}

Answer fetch_read_body(Invoke& call)
{
    auto found = find_request(call);
    if (!found)
        return std::move(found.error());
    auto const& [state, rid, transfer] = *found;
    std::unique_lock lock(transfer->mutex);
    if (transfer->phase != Transfer::Phase::Done) {
        lock.unlock();
        return error_message("the response of request " + std::to_string(rid) + " has not arrived");
    }
    std::string body = std::move(transfer->response.body);
    lock.unlock();
    state->remove(rid);
    return bytes_answer(std::vector<std::uint8_t>(body.begin(), body.end()));
}

enum class KeepBody : std::uint8_t { Yes, No };

Answer cancel_request(Invoke& call, KeepBody keep)
{
    auto found = find_request(call);
    if (!found)
        return std::move(found.error());
    found->transfer->cancel_requested = true;
    if (keep == KeepBody::No)
        found->state->remove(found->rid);
    return json_answer("null");
}

Answer fetch_cancel(Invoke& call) { return cancel_request(call, KeepBody::Yes); }
Answer fetch_cancel_body(Invoke& call) { return cancel_request(call, KeepBody::No); }

constexpr std::array<CommandRow, 5> commands { {
    { "fetch", &fetch },
    { "fetch_send", &fetch_send },
    { "fetch_read_body", &fetch_read_body },
    { "fetch_cancel", &fetch_cancel },
    { "fetch_cancel_body", &fetch_cancel_body },
} };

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

Plugin http_plugin()
{
    auto state = std::make_shared<HttpState>();
    return Plugin {
        .name = "http",
        .setup = [state](App& app) -> std::expected<void, std::string> {
            std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
            app.try_manage<SharedHttpState>(state);
            auto const folder = cache_folder(app.context().config.identifier);
            std::error_code error;
            std::filesystem::create_directories(folder.parent_path(), error);
            if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
                return std::unexpected("cannot create the cache folder " + folder.string());
            return state->load_jar(folder / ".cookies");
        },
        .handler = [](Invoke call) { return dispatch(commands, std::move(call)); },
        .on_exit = [state](App&) { state->write_jar(); },
    };
}

} // namespace framework::plugins
