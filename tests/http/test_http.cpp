#include "framework/plugins/http_plugin.hpp"

#include "apps/teacher/app_config.hpp"
#include "apps/teacher/permissions.hpp"
#include "framework/fatal.hpp"
#include "framework/plugins/url_pattern.hpp"
#include "framework/testing/test_app.hpp"
#include "loopback_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
    } else if (path == "/api/cookie") {
        reply.body = header("cookie");
    } else if (path == "/api/redirect-in") {
        reply = { 302, "Found", { { "Location", "/api/hello" } }, "" };
    } else if (path == "/api/redirect-out") {
        reply = { 302, "Found", { { "Location", origin + "/private" } }, "" };
    } else if (path == "/api/redirect-away") {
        reply = { 302, "Found", { { "Location", "http://127.0.0.2:9/api/hello" } }, "" };
    } else if (path == "/api/slow") {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        reply.body = "late";
    } else {
        reply = { 404, "Not Found", {}, "missing" };
    }
    return reply;
}

// The real http plugin in an application whose scopes point at the loopback server.
class HttpFixture {
public:
    explicit HttpFixture(std::string const& origin)
    {
        framework::AppBuilder builder;
        builder.plugin(framework::plugins::http_plugin());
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

    std::optional<TestApp> app;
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
    void TearDown() override { std::filesystem::remove_all(m_cache); }

    std::filesystem::path jar() const { return m_cache / "com.murvo.quillarium.teacher" / ".cookies"; }

    std::filesystem::path m_cache;
    LoopbackServer m_server { [this](LoopbackServer::Request const& r) { return route(r, m_server.origin()); } };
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

TEST_F(Http, refuses_header_lines_that_would_smuggle_other_headers)
{
    HttpFixture http(m_server.origin());
    auto answer = http.fetch({ { "url", m_server.origin() + "/api/echo" }, { "headers", nlohmann::json::array({ nlohmann::json::array({ "X-A", "v\r\nX-B: w" }) }) } });
    EXPECT_EQ(error_message_of(answer),
        "command fetch got an invalid argument headers: a header name or value holds a forbidden character");
    EXPECT_EQ(m_server.connections(), 0);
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
    auto rid = http.start({ { "url", m_server.origin() + "/api/slow" } });
    auto pending = http.app->invoke_async("plugin:http|fetch_send",
        framework::JsonPayload { nlohmann::json { { "rid", rid } }.dump() });
    EXPECT_EQ(json_of(http.app->invoke("plugin:http|fetch_cancel", nlohmann::json { { "rid", rid } }.dump())), "null");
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
