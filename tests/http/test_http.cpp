#include "framework/plugins/http_plugin.hpp"

#include "apps/teacher/app_config.hpp"
#include "apps/teacher/permissions.hpp"
#include "framework/ascii.hpp"
#include "framework/fatal.hpp"
#include "framework/plugins/url_pattern.hpp"
#include "framework/testing/http_probes.hpp"
#include "framework/testing/test_app.hpp"
#include "loopback_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>
#include <sstream>
#include <thread>

namespace {

using framework::testing::bytes_of;
using framework::testing::error_message_of;
using framework::testing::json_of;
using framework::testing::TestApp;
using quill_test::LoopbackServer;

std::string read_file(std::filesystem::path const& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

LoopbackServer::Reply route(LoopbackServer::Request const& request, std::string const& origin)
{
    LoopbackServer::Reply reply;
    auto const path = request.target.substr(0, request.target.find('?'));
    auto header = [&](std::string const& name) {
        auto found = request.headers.find(name);
        return found == request.headers.end() ? std::string() : found->second;
    };
    if (path == "/api/hello" || path == "/uploads/file.txt") {
        reply.headers = { { "X-Test", "yes" } };
        reply.body = path == "/api/hello" ? "hello" : "file";
    } else if (path == "/api/echo") {
        reply.body = request.method + " " + request.body + " " + header("x-custom");
    } else if (path == "/api/set-cookie") {
        reply.headers = { { "Set-Cookie", "session=abc123; Path=/; Max-Age=3600" } };
    } else if (path == "/api/set-cookies") {
        reply.headers = { { "X-Test", "yes" }, { "Set-Cookie", "session=abc123; Path=/; HttpOnly" },
            { "set-cookie", "theme=dark; Path=/" }, { "SET-COOKIE2", "old=1" } };
    } else if (path == "/api/loop") {
        reply = { 302, "Found", { { "Location", "/api/loop" } }, "" };
    } else if (path == "/api/drip") {
        reply = { .body = "x", .endless = true, .stalls = true };
    } else if (path == "/api/big") {
        reply.body = std::string(std::stoul(request.target.substr(request.target.find('?') + 1)), 'b');
    } else if (path == "/api/cookie") {
        reply.body = header("cookie");
    } else if (path == "/api/redirect-in") {
        reply = { 302, "Found", { { "Location", "/api/hello" } }, "" };
    } else if (path == "/api/redirect-out") {
        reply = { 302, "Found", { { "Location", origin + "/private" } }, "" };
    } else if (path == "/api/redirect-away") {
        reply = { 302, "Found", { { "Location", "http://127.0.0.2:9/api/hello" } }, "" };
    } else if (path == "/api/headers") {
        for (auto const& [name, value] : request.headers)
            reply.body += name + "=" + value + "\n";
    } else if (path == "/api/endless") {
        reply.body = std::string(16 * 1024, 'x');
        reply.endless = true;
    } else {
        reply = { 404, "Not Found", {}, "missing" };
    }
    return reply;
}

// The real http plugin in an application whose scopes point at the loopback server.
class HttpFixture {
public:
    explicit HttpFixture(std::string const& origin, framework::plugins::HttpSettings settings = {})
    {
        framework::AppBuilder builder;
        builder.plugin(framework::plugins::http_plugin(std::move(settings)));
        framework::AppContext context;
        context.config = teacher::app_config();
        context.manifests = teacher::permission_manifests();
        context.access = teacher::access_tables(context.manifests, origin);
        app.emplace(std::move(builder), std::move(context));
    }

    framework::Answer fetch(nlohmann::json args) { return app->invoke("plugin:http|fetch", args.dump()); }

    std::uint64_t start(nlohmann::json args)
    {
        auto answer = fetch(std::move(args));
        auto rid = json_of(answer);
        EXPECT_TRUE(rid.has_value()) << error_message_of(answer).value_or("?");
        return rid ? std::stoull(*rid) : 0;
    }

    framework::Answer send(std::uint64_t rid)
    {
        return app->invoke("plugin:http|fetch_send", nlohmann::json { { "rid", rid } }.dump());
    }

    // A send answered later, on the runtime.
    std::future<framework::Answer> send_later(std::uint64_t rid)
    {
        return app->invoke_async("plugin:http|fetch_send", framework::JsonPayload { nlohmann::json { { "rid", rid } }.dump() });
    }

    std::string body(std::uint64_t rid)
    {
        auto bytes = bytes_of(app->invoke("plugin:http|fetch_read_body", nlohmann::json { { "rid", rid } }.dump()));
        return bytes ? std::string(bytes->begin(), bytes->end()) : "<no body>";
    }

    // A whole GET: the head's status and the body.
    std::pair<int, std::string> get(std::string const& url)
    {
        auto rid = start({ { "url", url } });
        auto head = json_of(send(rid));
        if (!head)
            return { -1, "" };
        return { nlohmann::json::parse(*head).at("status").get<int>(), body(rid) };
    }

    framework::testing::HttpUsage usage() { return framework::testing::http_usage(app->app()).value(); }

    // Transfers freed on the transfer thread are gone once it has let go of them.
    bool all_transfers_freed() { return framework::testing::wait_for_freed_transfers(app->app(), std::chrono::seconds(10)); }

    std::optional<TestApp> app;
};

nlohmann::json header_list(std::vector<std::pair<std::string, std::string>> const& headers)
{
    auto list = nlohmann::json::array();
    for (auto const& [name, value] : headers)
        list.push_back({ name, value });
    return list;
}

mode_t mode_of(std::filesystem::path const& path)
{
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// The reply to /api/held, which the server holds back until the test ends, so that
// a request stays in flight for as long as the test needs.
class HeldReply {
public:
    void wait()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_released; });
    }
    void release()
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_released = false;
};

class Http : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_cache = std::filesystem::temp_directory_path() / ("quill-http-" + std::to_string(::getpid()));
        std::filesystem::remove_all(m_cache);
        std::filesystem::create_directories(m_cache);
        ::setenv("XDG_CACHE_HOME", m_cache.c_str(), 1);
    }
    void TearDown() override
    {
        m_held.release();
        std::filesystem::remove_all(m_cache);
    }

    std::filesystem::path jar() const { return m_cache / "com.murvo.quillarium.teacher" / ".cookies"; }

    std::filesystem::path m_cache;
    HeldReply m_held; // outlives the server, whose threads may wait on it
    LoopbackServer m_server { [this](LoopbackServer::Request const& r) {
        if (r.target == "/api/held") {
            m_held.wait();
            return LoopbackServer::Reply { .body = "late" };
        }
        return route(r, m_server.origin());
    } };
};

TEST_F(Http, performs_requests_inside_the_scope)
{
    HttpFixture http(m_server.origin());
    auto const o = m_server.origin();
    struct Case {
        std::string url;
        std::string body;
    } const cases[] = {
        { o + "/api/hello", "hello" },
        { o + "/api/hello?page=2", "hello" },
        { o + "/api/./hello", "hello" },
        { o + "/uploads/file.txt", "file" },
        { "HTTP://127.0.0.1:" + std::to_string(m_server.port()) + "/api/hello", "hello" },
    };
    for (auto const& c : cases) {
        auto [status, body] = http.get(c.url);
        EXPECT_EQ(status, 200) << c.url;
        EXPECT_EQ(body, c.body) << c.url;
    }
    EXPECT_EQ(m_server.connections(), static_cast<int>(std::size(cases)));
}

TEST_F(Http, answers_the_response_head_as_documented)
{
    HttpFixture http(m_server.origin());
    auto rid = http.start({ { "url", m_server.origin() + "/api/hello" } });
    auto head = nlohmann::json::parse(json_of(http.send(rid)).value());
    EXPECT_EQ(head["status"], 200);
    EXPECT_EQ(head["statusText"], "OK");
    EXPECT_EQ(head["url"], m_server.origin() + "/api/hello");
    EXPECT_EQ(head["rid"], rid);
    EXPECT_NE(std::ranges::find(head["headers"], nlohmann::json { "X-Test", "yes" }), head["headers"].end());
    EXPECT_EQ(http.body(rid), "hello");
    // The body is read once; the request is gone afterwards.
    EXPECT_EQ(error_message_of(http.send(rid)), "no request with id " + std::to_string(rid));
}

TEST_F(Http, sends_method_headers_and_body)
{
    HttpFixture http(m_server.origin());
    auto rid = http.start({ { "url", m_server.origin() + "/api/echo" }, { "method", "PUT" },
        { "headers", nlohmann::json::array({ nlohmann::json::array({ "X-Custom", "value" }) }) }, { "body", "payload" } });
    ASSERT_TRUE(json_of(http.send(rid)));
    EXPECT_EQ(http.body(rid), "PUT payload value");
}

TEST_F(Http, refuses_urls_outside_the_scope_without_a_connection)
{
    HttpFixture http(m_server.origin());
    auto const o = m_server.origin();
    auto const port = std::to_string(m_server.port());
    std::vector<std::string> const refused {
        o,
        o + "/",
        o + "/private",
        o + "/apix/hello",
        o + "/uploads",
        "http://127.0.0.1:" + std::to_string(m_server.port() + 1) + "/api/hello",
        "http://127.0.0.1/api/hello",
        "https://127.0.0.1:" + port + "/api/hello",
        "ftp://127.0.0.1:" + port + "/api/hello",
        "http://user:secret@127.0.0.1:" + port + "/api/hello",
        "http://user@127.0.0.1:" + port + "/api/hello",
        "http://:@127.0.0.1:" + port + "/api/hello",
        "http://localhost:" + port + "/api/hello",
        "http://127.0.0.1.evil.example:" + port + "/api/hello",
        o + "/api/../private",
        o + "/api/%2e%2e/private",
        o + "/api/%2E%2e/private",
        o + "/api/.%2e/private",
        o + "/api/%2e./private",
        o + "/api/..%2fprivate",
        o + "/api/%2fprivate",
        o + "/api/%5c..%5cprivate",
        o + "/api\\..\\private",
        "/api/hello",
        "not a url",
    };
    for (auto const& url : refused) {
        auto answer = http.fetch({ { "url", url } });
        EXPECT_EQ(error_message_of(answer), "url not allowed on the configured scope: " + url) << url;
    }
    EXPECT_EQ(m_server.connections(), 0);
}

TEST_F(Http, refuses_header_names_that_are_no_token_and_values_that_would_smuggle_other_headers)
{
    HttpFixture http(m_server.origin());
    std::string const bad_name = "command fetch got an invalid argument headers: a header name is not an HTTP token";
    std::string const bad_value = "command fetch got an invalid argument headers: a header value holds a forbidden character";
    struct Case {
        std::string name;
        std::string value;
        std::string error;
    } const cases[] = {
        { "", "v", bad_name },
        { "X Bad", "v", bad_name },
        { "X-A:", "v", bad_name },
        { "X-A\r\nX-B", "v", bad_name },
        { "X(A)", "v", bad_name },
        { "X/A", "v", bad_name },
        { "X\"A", "v", bad_name },
        { "X-\u00e9", "v", bad_name },
        { "X-A", "v\r\nX-B: w", bad_value },
        { "X-A", "v\nw", bad_value },
        { "X-A", std::string("v\0w", 3), bad_value },
    };
    for (auto const& c : cases) {
        auto answer = http.fetch({ { "url", m_server.origin() + "/api/echo" }, { "headers", header_list({ { c.name, c.value } }) } });
        EXPECT_EQ(error_message_of(answer), c.error) << nlohmann::json(c.name).dump() << " " << nlohmann::json(c.value).dump();
    }
    EXPECT_EQ(m_server.connections(), 0);

    // Every tchar is allowed in a name.
    auto rid = http.start({ { "url", m_server.origin() + "/api/headers" },
        { "headers", header_list({ { "X-!#$%&'*+-.^_`|~09az", "yes" } }) } });
    ASSERT_TRUE(json_of(http.send(rid)));
    EXPECT_NE(http.body(rid).find("x-!#$%&'*+-.^_`|~09az=yes"), std::string::npos);
}

TEST_F(Http, leaves_out_headers_that_a_page_may_not_set)
{
    HttpFixture http(m_server.origin());
    auto const host = "127.0.0.1:" + std::to_string(m_server.port());
    auto rid = http.start({ { "url", m_server.origin() + "/api/headers" }, { "method", "POST" }, { "body", "payload" },
        { "headers",
            header_list({ { "Host", "evil.example" }, { "content-length", "2" }, { "Transfer-Encoding", "chunked" },
                { "CONNECTION", "keep-alive" }, { "Cookie", "session=forged" }, { "Cookie2", "x" }, { "Origin", "https://evil.example" },
                { "Referer", "https://evil.example/" }, { "Accept-Charset", "x" }, { "Accept-Encoding", "x" },
                { "Access-Control-Request-Headers", "x" }, { "Access-Control-Request-Method", "x" }, { "Date", "x" },
                { "DNT", "1" }, { "Expect", "100-continue" }, { "Keep-Alive", "x" }, { "Set-Cookie", "a=b" }, { "TE", "x" },
                { "Trailer", "x" }, { "Upgrade", "h2c" }, { "Via", "x" }, { "Proxy-Authorization", "x" }, { "proxy-x", "x" },
                { "Sec-Fetch-Mode", "x" }, { "SEC-X", "x" }, { "X-Kept", "yes" } }) } });
    ASSERT_TRUE(json_of(http.send(rid)));
    http.body(rid);

    auto const requests = m_server.requests();
    ASSERT_EQ(requests.size(), 1u);
    auto const& seen = requests[0];
    EXPECT_EQ(seen.body, "payload");
    EXPECT_EQ(seen.headers.at("host"), host);
    EXPECT_EQ(seen.headers.at("content-length"), "7");
    EXPECT_EQ(seen.headers.at("x-kept"), "yes");
    for (auto name : { "transfer-encoding", "cookie", "cookie2", "origin", "referer", "accept-charset",
             "access-control-request-headers", "access-control-request-method", "date", "dnt", "expect", "keep-alive",
             "set-cookie", "te", "trailer", "upgrade", "via", "proxy-authorization", "proxy-x", "sec-fetch-mode", "sec-x" })
        EXPECT_EQ(seen.headers.count(name), 0u) << name;
    EXPECT_NE(seen.headers.at("accept-encoding"), "x");
}

TEST(HttpSilence, a_server_that_never_answers_or_never_connects_fails_the_request)
{
    using quill_test::SilentServer;
    struct Case {
        SilentServer::Silence silence;
        std::string error;
    } const cases[] = {
        { SilentServer::Silence::AfterConnecting, "the transfer stalled: under 100 bytes a second for 1 seconds" },
        { SilentServer::Silence::BeforeConnecting, "the request did not connect within 300 milliseconds" },
    };
    for (auto const& c : cases) {
        SilentServer silent(c.silence);
        HttpFixture http(silent.origin(), { .connect_timeout = std::chrono::milliseconds(300), .stall_time = std::chrono::seconds(1) });
        auto rid = http.start({ { "url", silent.origin() + "/api/hello" } });
        auto pending = http.send_later(rid);
        ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(error_message_of(pending.get()), c.error);
        EXPECT_EQ(http.usage().requests, 0u);
        EXPECT_TRUE(http.all_transfers_freed());
    }
}

TEST_F(Http, stops_reading_a_body_that_never_ends_at_the_bound)
{
    std::size_t const bound = 256 * 1024;
    HttpFixture http(m_server.origin(), { .max_body_bytes = bound });
    auto rid = http.start({ { "url", m_server.origin() + "/api/endless" } });
    EXPECT_EQ(error_message_of(http.send(rid)), "the response body is larger than 262144 bytes");
    auto const usage = http.usage();
    EXPECT_LE(usage.peak_body_bytes, bound);
    EXPECT_GT(usage.peak_body_bytes, bound / 2); // it did read up to the bound
    EXPECT_EQ(usage.requests, 0u);
    EXPECT_TRUE(http.all_transfers_freed());
}

TEST_F(Http, refuses_a_body_announced_larger_than_the_bound)
{
    HttpFixture http(m_server.origin(), { .max_body_bytes = 4 });
    auto rid = http.start({ { "url", m_server.origin() + "/api/hello" } });
    EXPECT_EQ(error_message_of(http.send(rid)), "the response body is larger than 4 bytes");
    EXPECT_EQ(http.usage().peak_body_bytes, 0u);
}

TEST_F(Http, a_fully_read_or_cancelled_request_is_freed_with_its_body)
{
    HttpFixture http(m_server.origin());
    auto const url = m_server.origin() + "/api/hello";

    EXPECT_EQ(http.get(url).second, "hello");
    EXPECT_EQ(http.usage().requests, 0u);
    EXPECT_TRUE(http.all_transfers_freed());

    // Cancelled once its response is in, before its body is read.
    auto done = http.start({ { "url", url } });
    ASSERT_TRUE(json_of(http.send(done)));
    for (auto command : { "fetch_cancel", "fetch_cancel_body" }) {
        auto rid = http.start({ { "url", url } });
        EXPECT_EQ(json_of(http.app->invoke(std::string("plugin:http|") + command, nlohmann::json { { "rid", rid } }.dump())), "null");
    }
    EXPECT_EQ(json_of(http.app->invoke("plugin:http|fetch_cancel", nlohmann::json { { "rid", done } }.dump())), "null");
    EXPECT_EQ(error_message_of(http.send(done)), "no request with id " + std::to_string(done));
    EXPECT_EQ(http.usage().requests, 0u);
    EXPECT_TRUE(http.all_transfers_freed());
}

TEST_F(Http, follows_redirects_only_inside_the_scope)
{
    HttpFixture http(m_server.origin());
    auto rid = http.start({ { "url", m_server.origin() + "/api/redirect-in" } });
    auto head = nlohmann::json::parse(json_of(http.send(rid)).value());
    EXPECT_EQ(head["status"], 200);
    EXPECT_EQ(head["url"], m_server.origin() + "/api/hello");
    EXPECT_EQ(http.body(rid), "hello");

    struct Case {
        std::string path;
        std::string target;
    } const cases[] = {
        { "/api/redirect-out", m_server.origin() + "/private" },
        { "/api/redirect-away", "http://127.0.0.2:9/api/hello" },
    };
    for (auto const& c : cases) {
        auto out = http.start({ { "url", m_server.origin() + c.path } });
        EXPECT_EQ(error_message_of(http.send(out)), "url not allowed on the configured scope: " + c.target);
    }
    for (auto const& request : m_server.requests())
        EXPECT_NE(request.target, "/private");
}

TEST_F(Http, with_no_redirections_allowed_answers_the_redirect_itself)
{
    HttpFixture http(m_server.origin());
    auto rid = http.start({ { "url", m_server.origin() + "/api/redirect-out" }, { "maxRedirections", 0 } });
    auto head = nlohmann::json::parse(json_of(http.send(rid)).value());
    EXPECT_EQ(head["status"], 302);
}

TEST_F(Http, a_cancelled_request_fails_its_pending_send)
{
    HttpFixture http(m_server.origin());
    auto rid = http.start({ { "url", m_server.origin() + "/api/held" } });
    auto pending = http.send_later(rid);
    EXPECT_EQ(json_of(http.app->invoke("plugin:http|fetch_cancel", nlohmann::json { { "rid", rid } }.dump())), "null");
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(error_message_of(pending.get()), "the request was cancelled");
    EXPECT_EQ(error_message_of(http.send(rid)), "no request with id " + std::to_string(rid));
}

TEST_F(Http, a_normal_exit_with_a_request_in_flight_fails_its_pending_send)
{
    std::future<framework::Answer> pending;
    {
        HttpFixture http(m_server.origin());
        auto rid = http.start({ { "url", m_server.origin() + "/api/held" } });
        pending = http.send_later(rid);
    }
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(error_message_of(pending.get()), "the request was cancelled");
}

TEST_F(Http, unknown_request_ids_are_refused)
{
    HttpFixture http(m_server.origin());
    for (auto command : { "fetch_send", "fetch_read_body", "fetch_cancel", "fetch_cancel_body" })
        EXPECT_EQ(error_message_of(http.app->invoke(std::string("plugin:http|") + command, R"({"rid":77})")),
            "no request with id 77")
            << command;
}

TEST_F(Http, creates_an_empty_jar_keeps_cookies_after_a_normal_exit_and_sends_them_after_a_restart)
{
    {
        HttpFixture http(m_server.origin());
        ASSERT_TRUE(std::filesystem::exists(jar()));
        EXPECT_EQ(std::filesystem::file_size(jar()), 0u);
        EXPECT_EQ(http.get(m_server.origin() + "/api/cookie").second, "");
        EXPECT_EQ(http.get(m_server.origin() + "/api/set-cookie").first, 200);
        EXPECT_EQ(http.get(m_server.origin() + "/api/cookie").second, "session=abc123");
        // Nothing reaches the file before the exit.
        EXPECT_EQ(std::filesystem::file_size(jar()), 0u);
    } // the test application exits normally here
    auto const saved = read_file(jar());
    EXPECT_NE(saved.find("session"), std::string::npos);
    EXPECT_NE(saved.find("abc123"), std::string::npos);

    HttpFixture restarted(m_server.origin());
    EXPECT_EQ(restarted.get(m_server.origin() + "/api/cookie").second, "session=abc123");
}

TEST_F(Http, drops_a_response_left_unread_for_its_lifetime_on_a_timer)
{
    auto clock = std::make_shared<platform::FakeMonotonicClock>();
    HttpFixture http(m_server.origin(), { .unread_response_lifetime = std::chrono::minutes(5), .clock = clock });
    auto const url = m_server.origin() + "/api/hello";
    // Its failure is never asked for; the one-connection-at-a-time server has
    // answered it before the requests after it.
    auto failed = http.start({ { "url", m_server.origin() + "/api/redirect-out" } });
    auto unread = http.start({ { "url", url } });
    ASSERT_TRUE(json_of(http.send(unread)));
    auto read_late = http.start({ { "url", url } });
    ASSERT_TRUE(json_of(http.send(read_late)));
    EXPECT_EQ(http.usage().unread_body_bytes, 10u);

    clock->advance(std::chrono::minutes(5) - std::chrono::nanoseconds(1));
    // A whole fetch passes the transfer thread's look at the moved clock.
    EXPECT_EQ(http.get(url).second, "hello");
    EXPECT_EQ(http.body(read_late), "hello"); // within its lifetime
    EXPECT_EQ(http.usage().requests, 2u);

    // Nothing but the clock's move: no fetch starts.
    clock->advance(std::chrono::nanoseconds(1));
    EXPECT_TRUE(http.all_transfers_freed());
    EXPECT_EQ(http.usage().requests, 0u);
    EXPECT_EQ(http.usage().unread_body_bytes, 0u);
    for (auto rid : { unread, failed })
        EXPECT_EQ(error_message_of(http.send(rid)), "no request with id " + std::to_string(rid));
}

TEST_F(Http, drops_an_unread_response_due_as_it_ends_with_nothing_else_to_wake_the_thread)
{
    auto clock = std::make_shared<platform::FakeMonotonicClock>();
    // Due the moment it ends; its connect deadline has passed, so that is all the
    // thread has left to wake for.
    HttpFixture http(m_server.origin(), { .unread_response_lifetime = std::chrono::nanoseconds(0), .clock = clock });
    auto rid = http.start({ { "url", m_server.origin() + "/api/held" } });
    auto pending = http.send_later(rid);
    // A second send, delivered after the first, finds the first one's wait in place:
    // a response due as it ends would otherwise be gone before anyone awaits it.
    EXPECT_EQ(error_message_of(http.app->invoke("plugin:http|fetch_send", nlohmann::json { { "rid", rid } }.dump())),
        "the response of request " + std::to_string(rid) + " is already awaited");
    while (m_server.requests().empty())
        std::this_thread::yield();
    clock->advance(std::chrono::seconds(30));
    m_held.release();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(json_of(pending.get()));
    EXPECT_TRUE(http.all_transfers_freed());
    EXPECT_EQ(http.usage().unread_body_bytes, 0u);
}

TEST_F(Http, bounds_the_bytes_of_bodies_nobody_has_read_in_all)
{
    HttpFixture http(m_server.origin(), { .max_body_bytes = 300'000, .max_unread_body_bytes = 500'000 });
    auto const big = [&](int bytes) { return http.start({ { "url", m_server.origin() + "/api/big?" + std::to_string(bytes) } }); };
    auto first = big(200'000);
    ASSERT_TRUE(json_of(http.send(first)));
    auto second = big(250'000);
    ASSERT_TRUE(json_of(http.send(second)));
    EXPECT_EQ(http.usage().unread_body_bytes, 450'000u);

    // Within its own bound, but not within what is left of the bound in all.
    auto third = big(100'000);
    EXPECT_EQ(error_message_of(http.send(third)), "the response bodies waiting to be read would pass 500000 bytes");
    EXPECT_EQ(http.usage().unread_body_bytes, 450'000u);

    // Reading or cancelling a body makes room again.
    EXPECT_EQ(http.body(first).size(), 200'000u);
    EXPECT_EQ(json_of(http.app->invoke("plugin:http|fetch_cancel", nlohmann::json { { "rid", second } }.dump())), "null");
    EXPECT_EQ(http.usage().unread_body_bytes, 0u);
    auto fourth = big(300'000);
    ASSERT_TRUE(json_of(http.send(fourth)));
    EXPECT_EQ(http.body(fourth).size(), 300'000u);
    EXPECT_EQ(http.usage().unread_body_bytes, 0u);
}

TEST_F(Http, a_request_not_connected_within_the_connect_timeout_of_its_call_fails)
{
    auto clock = std::make_shared<platform::FakeMonotonicClock>();
    LoopbackServer other([](LoopbackServer::Request const& r) { return route(r, ""); });
    quill_test::SilentServer never(quill_test::SilentServer::Silence::BeforeConnecting);
    // The production timeout, on a clock moved by hand.
    HttpFixture http("http://127.0.0.1:*", { .clock = clock });
    // Six requests hold the host's connections for as long as the test needs.
    std::vector<std::future<framework::Answer>> held;
    for (int i = 0; i < 6; ++i)
        held.push_back(http.send_later(http.start({ { "url", m_server.origin() + "/api/held" } })));
    ASSERT_TRUE(framework::testing::wait_for_open_sockets(http.app->app(), 6, std::chrono::seconds(10)));
    auto queued = http.send_later(http.start({ { "url", m_server.origin() + "/api/hello" } }));
    auto connecting = http.send_later(http.start({ { "url", never.origin() + "/api/hello" } }));
    // The clock moves only once the connect is under way: a connect begun later gets
    // libcurl's own timeout from what is left, which the moved clock has used up.
    ASSERT_TRUE(framework::testing::wait_for_open_sockets(http.app->app(), 7, std::chrono::seconds(10)));

    clock->advance(std::chrono::seconds(30) - std::chrono::nanoseconds(1));
    // A whole fetch passes the transfer thread's look at the moved clock.
    EXPECT_EQ(http.get(other.origin() + "/api/hello").second, "hello");
    for (auto* pending : { &queued, &connecting })
        EXPECT_EQ(pending->wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    clock->advance(std::chrono::nanoseconds(1));
    for (auto* pending : { &queued, &connecting }) {
        ASSERT_EQ(pending->wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(error_message_of(pending->get()), "the request did not connect within 30000 milliseconds");
    }
    // Connected in time, the six go on.
    m_held.release();
    for (auto& pending : held) {
        ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_TRUE(json_of(pending.get()));
    }
}

TEST_F(Http, bounds_the_request_bodies_not_yet_sent_in_all)
{
    HttpFixture http(m_server.origin(), { .max_unsent_body_bytes = 1000 });
    std::string const refused = "the request bodies waiting to be sent would pass 1000 bytes";
    // Six requests hold the host's connections, so that the bodies after them wait.
    for (int i = 0; i < 6; ++i)
        http.start({ { "url", m_server.origin() + "/api/held" } });
    auto const post = [&](std::size_t bytes) {
        return http.fetch({ { "url", m_server.origin() + "/api/echo" }, { "method", "POST" }, { "body", std::string(bytes, 'p') } });
    };
    auto const started = [](framework::Answer const& answer) {
        auto rid = json_of(answer);
        EXPECT_TRUE(rid) << error_message_of(answer).value_or("?");
        return rid ? std::stoull(*rid) : 0;
    };
    auto const first = started(post(600));
    EXPECT_EQ(error_message_of(post(401)), refused);
    std::vector<std::pair<std::uint64_t, std::size_t>> sent { { started(post(400)), 400 }, { started(post(0)), 0 } };
    EXPECT_EQ(error_message_of(post(1)), refused);
    EXPECT_EQ(http.usage().unsent_body_bytes, 1000u);

    // A cancelled request gives its room back at once.
    EXPECT_EQ(json_of(http.app->invoke("plugin:http|fetch_cancel", nlohmann::json { { "rid", first } }.dump())), "null");
    EXPECT_EQ(http.usage().unsent_body_bytes, 400u);
    sent.emplace_back(started(post(600)), 600);

    // A request that has ended gives it back before its answer.
    m_held.release();
    for (auto [rid, bytes] : sent) {
        ASSERT_TRUE(json_of(http.send(rid)));
        EXPECT_EQ(http.body(rid), "POST " + std::string(bytes, 'p') + " ");
    }
    EXPECT_EQ(http.usage().unsent_body_bytes, 0u);
}

TEST(HttpBudget, bodies_read_as_they_arrive_all_arrive_whole_though_together_they_pass_the_bound)
{
    // Four bodies of 100 MiB under the 256 MiB bound, at a quarter of the size.
    constexpr std::size_t piece = 64 * 1024;
    constexpr std::size_t pieces = 400;
    constexpr std::size_t body = piece * pieces;
    constexpr std::size_t count = 4;
    std::vector<std::unique_ptr<LoopbackServer>> servers;
    for (std::size_t i = 0; i < count; ++i)
        servers.push_back(std::make_unique<LoopbackServer>(
            [i](LoopbackServer::Request const&) {
                return LoopbackServer::Reply { .body = std::string(piece, static_cast<char>('a' + i)), .repeats = pieces };
            },
            LoopbackServer::Log::Nothing));
    HttpFixture http("http://127.0.0.1:*", { .max_body_bytes = 32 << 20, .max_unread_body_bytes = 64 << 20 });
    std::vector<std::future<framework::Answer>> sends;
    for (auto const& server : servers)
        sends.push_back(http.send_later(http.start({ { "url", server->origin() + "/api/big" } })));

    // As a page does, each body is read as soon as its answer comes, in whatever order
    // the answers come.
    std::vector<std::size_t> waiting(count);
    std::iota(waiting.begin(), waiting.end(), std::size_t { 0 });
    auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!waiting.empty()) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << waiting.size() << " answers never came";
        auto const ready = std::ranges::find_if(waiting,
            [&](std::size_t i) { return sends[i].wait_for(std::chrono::milliseconds(1)) == std::future_status::ready; });
        if (ready == waiting.end())
            continue;
        auto const i = *ready;
        waiting.erase(ready);
        auto answer = sends[i].get();
        auto head = json_of(answer);
        ASSERT_TRUE(head) << i << ": " << error_message_of(answer).value_or("?");
        auto const rid = nlohmann::json::parse(*head).at("rid").get<std::uint64_t>();
        auto bytes = bytes_of(http.app->invoke("plugin:http|fetch_read_body", nlohmann::json { { "rid", rid } }.dump()));
        ASSERT_TRUE(bytes) << i;
        EXPECT_EQ(bytes->size(), body) << i;
        EXPECT_TRUE(std::ranges::all_of(*bytes, [&](std::uint8_t b) { return b == 'a' + i; })) << i;
    }
    EXPECT_EQ(http.usage().unread_body_bytes, 0u);
}

TEST_F(Http, follows_the_fetch_rules_on_methods_cookies_redirects_and_stalls)
{
    HttpFixture http(m_server.origin(), { .stall_time = std::chrono::seconds(1) });
    auto const o = m_server.origin();
    auto const forbidden = [](std::string const& method) {
        return "command fetch got an invalid argument method: " + method + " is a forbidden method";
    };
    struct Case {
        nlohmann::json args;
        std::string fetch_error; // empty when the fetch starts
        std::string send_error;  // empty when a head arrives
        std::size_t requests;    // what reached the server
    } const cases[] = {
        { { { "url", o + "/api/echo" }, { "method", "TRACE" } }, forbidden("TRACE"), "", 0 },
        { { { "url", o + "/api/echo" }, { "method", "trace" } }, forbidden("trace"), "", 0 },
        { { { "url", o + "/api/echo" }, { "method", "TrAcK" } }, forbidden("TrAcK"), "", 0 },
        { { { "url", o + "/api/echo" }, { "method", "connect" }, { "body", "x" } }, forbidden("connect"), "", 0 },
        { { { "url", o + "/api/set-cookies" } }, "", "", 1 },
        { { { "url", o + "/api/loop" }, { "maxRedirections", 4294967295u } }, "", "too many redirects", 21 },
        { { { "url", o + "/api/loop" } }, "", "too many redirects", 21 },
        { { { "url", o + "/api/loop" }, { "maxRedirections", 3 } }, "", "too many redirects", 4 },
        { { { "url", o + "/api/drip" } }, "", "the transfer stalled: under 100 bytes a second for 1 seconds", 1 },
    };
    for (auto const& c : cases) {
        auto const before = m_server.requests().size();
        auto started = http.fetch(c.args);
        if (!c.fetch_error.empty()) {
            EXPECT_EQ(error_message_of(started), c.fetch_error) << c.args;
        } else {
            auto const rid = std::stoull(json_of(started).value());
            auto pending = http.send_later(rid);
            ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready) << c.args;
            auto answer = pending.get();
            if (!c.send_error.empty()) {
                EXPECT_EQ(error_message_of(answer), c.send_error) << c.args;
            } else {
                auto head = nlohmann::json::parse(json_of(answer).value());
                EXPECT_NE(std::ranges::find(head["headers"], nlohmann::json { "X-Test", "yes" }), head["headers"].end());
                for (auto const& header : head["headers"]) {
                    auto const name = framework::ascii::lowered(header[0].get<std::string>());
                    EXPECT_TRUE(name != "set-cookie" && name != "set-cookie2") << header;
                }
                http.body(rid);
            }
        }
        EXPECT_EQ(m_server.requests().size() - before, c.requests) << c.args;
    }
    // The jar took the cookies the page was not shown.
    EXPECT_EQ(http.get(o + "/api/cookie").second, "session=abc123; theme=dark");
}

TEST_F(Http, keeps_the_jar_and_its_folder_private_when_both_are_new)
{
    {
        HttpFixture http(m_server.origin());
        EXPECT_EQ(mode_of(jar().parent_path()), 0700u);
        EXPECT_EQ(mode_of(jar()), 0600u);
        http.get(m_server.origin() + "/api/set-cookie");
    }
    EXPECT_EQ(mode_of(jar().parent_path()), 0700u);
    EXPECT_EQ(mode_of(jar()), 0600u);
    // Written through a temporary beside it, which is gone.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(jar().parent_path()), std::filesystem::directory_iterator {}), 1);
}

TEST_F(Http, tightens_an_existing_folder_and_jar_with_loose_modes)
{
    std::filesystem::create_directories(jar().parent_path());
    ::chmod(jar().parent_path().c_str(), 0755);
    std::ofstream(jar()) << "# Netscape HTTP Cookie File\n";
    ::chmod(jar().c_str(), 0644);
    {
        HttpFixture http(m_server.origin());
        EXPECT_EQ(mode_of(jar().parent_path()), 0700u);
        EXPECT_EQ(mode_of(jar()), 0600u);
        // Loosened again while the program runs: the write at exit puts it right.
        ::chmod(jar().parent_path().c_str(), 0755);
        ::chmod(jar().c_str(), 0666);
        http.get(m_server.origin() + "/api/set-cookie");
    }
    EXPECT_EQ(mode_of(jar().parent_path()), 0700u);
    EXPECT_EQ(mode_of(jar()), 0600u);
    EXPECT_NE(read_file(jar()).find("abc123"), std::string::npos);
}

TEST_F(Http, writes_back_a_jar_deleted_while_running_privately_whatever_the_umask)
{
    struct Case {
        std::string what;
        std::filesystem::path removed;
    } const cases[] = { { "the jar", jar() }, { "the jar with its folder", jar().parent_path() } };
    for (auto const& c : cases) {
        {
            HttpFixture http(m_server.origin());
            http.get(m_server.origin() + "/api/set-cookie");
            std::filesystem::remove_all(c.removed);
            auto const old_mask = ::umask(0);
            http.app.reset();
            ::umask(old_mask);
        }
        EXPECT_EQ(mode_of(jar().parent_path()), 0700u) << c.what;
        EXPECT_EQ(mode_of(jar()), 0600u) << c.what;
        EXPECT_NE(read_file(jar()).find("abc123"), std::string::npos) << c.what;
    }
}

TEST(HttpDeathTest, a_fatal_end_writes_no_cookies)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this body again; it must find the same folder.
    if (!std::getenv("QUILL_FATAL_CACHE")) {
        auto folder = std::filesystem::temp_directory_path() / ("quill-http-fatal-" + std::to_string(::getpid()));
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        ::setenv("QUILL_FATAL_CACHE", folder.c_str(), 1);
    }
    std::filesystem::path const cache = std::getenv("QUILL_FATAL_CACHE");
    ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);

    EXPECT_DEATH(
        {
            LoopbackServer server([&](LoopbackServer::Request const& r) { return route(r, server.origin()); });
            HttpFixture http(server.origin());
            if (http.get(server.origin() + "/api/set-cookie").first == 200)
                framework::fatal("ending at once");
        },
        "ending at once");

    auto const jar = cache / "com.murvo.quillarium.teacher" / ".cookies";
    EXPECT_TRUE(std::filesystem::exists(jar));
    EXPECT_EQ(read_file(jar).find("abc123"), std::string::npos);
    std::filesystem::remove_all(cache);
    ::unsetenv("QUILL_FATAL_CACHE");
}

// Lowers this process's soft descriptor limit while it lives.
class LoweredDescriptorLimit {
public:
    explicit LoweredDescriptorLimit(rlim_t soft)
    {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit lowered = m_saved;
        lowered.rlim_cur = soft;
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }
    ~LoweredDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }
    LoweredDescriptorLimit(LoweredDescriptorLimit const&) = delete;
    LoweredDescriptorLimit& operator=(LoweredDescriptorLimit const&) = delete;

private:
    rlimit m_saved {};
};

TEST(HttpLoad, queues_requests_past_the_connection_bounds_and_leaves_the_program_its_descriptors)
{
    constexpr rlim_t limit = 256;
    constexpr std::size_t fetches = 1100;
    struct Case {
        std::size_t origins;
        std::size_t sockets; // open while the servers hold their replies
    } const cases[] = {
        { 1, 6 },   // six to one host
        { 12, 64 }, // twelve hosts could take 72; a quarter of the limit in all
    };
    for (auto const& c : cases) {
        HeldReply held;
        std::vector<std::unique_ptr<LoopbackServer>> servers;
        for (std::size_t i = 0; i < c.origins; ++i)
            servers.push_back(std::make_unique<LoopbackServer>([&held](LoopbackServer::Request const& r) {
                held.wait();
                return LoopbackServer::Reply { .body = r.target };
            }));
        struct Release {
            HeldReply& held;
            ~Release() { held.release(); }
        } const release_before_the_servers_stop { held };
        LoweredDescriptorLimit const lowered(limit);
        HttpFixture http("http://127.0.0.1:*");

        std::vector<std::future<framework::Answer>> sends;
        for (std::size_t i = 0; i < fetches; ++i) {
            auto rid = http.start({ { "url", servers[i % c.origins]->origin() + "/api/held?" + std::to_string(i) } });
            sends.push_back(http.send_later(rid));
        }
        ASSERT_TRUE(framework::testing::wait_for_open_sockets(http.app->app(), c.sockets, std::chrono::seconds(10)))
            << http.usage().open_sockets << " sockets with " << c.origins << " origins";

        // The rest of the program still opens half the limit.
        std::vector<int> pipes;
        for (rlim_t i = 0; i < limit / 4; ++i) {
            int ends[2];
            EXPECT_EQ(::pipe(ends), 0) << "pipe " << i << " with " << c.origins << " origins";
            pipes.insert(pipes.end(), { ends[0], ends[1] });
        }
        for (int fd : pipes)
            ::close(fd);

        held.release();
        for (std::size_t i = 0; i < fetches; ++i) {
            ASSERT_EQ(sends[i].wait_for(std::chrono::seconds(30)), std::future_status::ready) << i;
            auto head = json_of(sends[i].get());
            ASSERT_TRUE(head) << i;
            auto const rid = nlohmann::json::parse(*head).at("rid").get<std::uint64_t>();
            EXPECT_EQ(http.body(rid), "/api/held?" + std::to_string(i));
        }
        EXPECT_EQ(http.usage().peak_sockets, c.sockets);
        // Each host took its requests in the order the page made them.
        for (auto const& server : servers) {
            auto const seen = server->requests();
            EXPECT_TRUE(std::ranges::is_sorted(seen, {}, [](auto const& r) { return std::stoul(r.target.substr(r.target.find('?') + 1)); }));
        }
    }
}

// ---- the pattern reader on its own ----

TEST(UrlPattern, matches_scheme_host_default_port_and_path)
{
    auto pattern = framework::plugins::parse_url_pattern("https://quillarium.murvo.cn/api/*");
    ASSERT_TRUE(pattern);
    struct Case {
        std::string url;
        bool matches;
    } const cases[] = {
        { "https://quillarium.murvo.cn/api/x", true },
        { "https://QUILLARIUM.murvo.cn/api/x/y", true },
        { "https://quillarium.murvo.cn:443/api/x", true },
        { "https://quillarium.murvo.cn:8443/api/x", false },
        { "https://quillarium.murvo.cn/API/x", false },
        { "https://quillarium.murvo.cn/api", false },
        { "http://quillarium.murvo.cn/api/x", false },
        { "https://evil.cn/api/x", false },
        { "https://quillarium.murvo.cn.evil.cn/api/x", false },
        { "https://a@quillarium.murvo.cn/api/x", false },
    };
    for (auto const& c : cases) {
        auto url = framework::plugins::parse_url(c.url);
        ASSERT_TRUE(url) << c.url;
        EXPECT_EQ(framework::plugins::url_pattern_matches(*pattern, *url), c.matches) << c.url;
    }
}

} // namespace
