// The HTTP facility against a loopback server: a whole fetch (start, head, body) and
// a fetch cancelled at once, each beside the floor of one plain request over a new
// loopback connection. Run with a fixed count of cycles, each reports the open
// descriptors, the resident memory and the transfer records before and after.
#include "apps/teacher/app_config.hpp"
#include "apps/teacher/permissions.hpp"
#include "framework/plugins/http_plugin.hpp"
#include "framework/testing/http_probes.hpp"
#include "framework/testing/test_app.hpp"
#include "tests/http/loopback_server.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace {

using framework::testing::json_of;
using quill_test::LoopbackServer;

// Every request gets the same 1024-byte body, whatever its path, so the server's share of the work
// stays constant.
LoopbackServer::Reply hello(LoopbackServer::Request const&) { return { 200, "OK", {}, std::string(1024, 'x') }; }

// The second field of statm is the resident size in pages. With pages of 4096 bytes, 250 pages
// give 250 × 4096 / 1024 = 1000 KiB.
std::size_t resident_kib()
{
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / 1024;
}

// An application with the HTTP plugin and the real configuration and permissions, its access
// tables built for the loopback server's origin. A transfer begins with start, whose returned id
// goes into the later calls.
struct Facility {
    explicit Facility(std::string const& origin)
    {
        framework::AppBuilder builder;
        builder.plugin(framework::plugins::http_plugin());
        framework::AppContext context;
        context.config = teacher::app_config();
        context.manifests = teacher::permission_manifests();
        // Reads context.manifests, so the line above has to come first.
        context.access = teacher::access_tables(context.manifests, origin);
        app.emplace(std::move(builder), std::move(context));
    }
    std::uint64_t start(std::string const& url)
    {
        // The answer to fetch is the transfer's id as a JSON number, so its text parses directly.
        // An error answer has no JSON, and value() then throws instead of yielding a made-up id.
        return std::stoull(json_of(app->invoke("plugin:http|fetch", nlohmann::json { { "url", url } }.dump())).value());
    }
    void call(char const* command, std::uint64_t rid)
    {
        benchmark::DoNotOptimize(app->invoke(command, nlohmann::json { { "rid", rid } }.dump()));
    }
    framework::testing::HttpUsage usage() { return framework::testing::http_usage(app->app()).value(); }
    // Optional because the builder and the context have to be filled in the constructor body
    // before the application can be built from them.
    std::optional<framework::testing::TestApp> app;
};

// Figures before the first cycle and after the last, once every transfer is freed.
struct Figures {
    // Both figures are read when the object is constructed, so the place of a Figures declaration
    // decides what it measures.
    std::size_t descriptors = quill_test::open_descriptor_count();
    std::size_t resident = resident_kib();
};

void report(benchmark::State& state, Facility& facility, Figures const& before)
{
    // Freeing a transfer may finish after the call that ended it has answered. This waits up to
    // 5000 rounds of about 1 ms for the live count to reach zero, so late releases do not show up
    // as growth.
    for (int i = 0; i < 5000 && facility.usage().live_transfers > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Figures const after;
    state.counters["fds_before"] = static_cast<double>(before.descriptors);
    state.counters["fds_after"] = static_cast<double>(after.descriptors);
    state.counters["rss_kib_before"] = static_cast<double>(before.resident);
    state.counters["rss_kib_after"] = static_cast<double>(after.resident);
    state.counters["requests_left"] = static_cast<double>(facility.usage().requests);
    state.counters["transfers_left"] = static_cast<double>(facility.usage().live_transfers);
}

void fetch_send_read(benchmark::State& state)
{
    LoopbackServer server(hello, LoopbackServer::Log::Nothing);
    Facility facility(server.origin());
    // The order matters: fetch creates the transfer, fetch_send waits for its head, and
    // fetch_read_body takes the body under the same id.
    auto whole_fetch = [&] {
        auto rid = facility.start(server.origin() + "/api/x");
        facility.call("plugin:http|fetch_send", rid);
        facility.call("plugin:http|fetch_read_body", rid);
    };
    whole_fetch(); // libcurl's first-use allocations are not growth
    // Taken after the warm-up fetch and before the loop, so the difference covers just the counted
    // cycles.
    Figures const before;
    for (auto _ : state)
        whole_fetch();
    report(state, facility, before);
}

void fetch_cancel(benchmark::State& state)
{
    LoopbackServer server(hello, LoopbackServer::Log::Nothing);
    Facility facility(server.origin());
    Figures const before;
    // The inner start runs first and supplies the id, so the cancel follows at once, with no
    // fetch_send in between.
    for (auto _ : state)
        facility.call("plugin:http|fetch_cancel", facility.start(server.origin() + "/api/x"));
    report(state, facility, before);
}

// The floor: one request and its whole answer over a new loopback connection.
void floor_plain_request(benchmark::State& state)
{
    LoopbackServer server(hello, LoopbackServer::Log::Nothing);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(server.port());
    std::string const request = "GET /api/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    char buffer[4096];
    for (auto _ : state) {
        int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would end the process.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
            && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0)
            while (::recv(fd, buffer, sizeof buffer, 0) > 0) { }
        ::close(fd);
    }
}

} // namespace

// A fixed count replaces the library's search for a suitable one, so the before and after figures
// span the same number of cycles in every run.
BENCHMARK(floor_plain_request)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(fetch_send_read)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(fetch_cancel)->Iterations(2000)->Unit(benchmark::kMicrosecond);
