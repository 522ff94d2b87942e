/*
 * Supplies what print handoff tests run on: a scripted print host, clocks, a tiny PDF and an app
 * whose broker talks to that host. A request enters call_impl, which drops the document and passes
 * the rest to the scripted host, whose callback is answer(). There a responder set by the test
 * decides, or else GoodHost, which plays a print that succeeds. One mutex guards the responder,
 * the GoodHost state and the prepared size.
 */
#include "tests/native_print_ios/print_host_fixture.hpp"

#include "codec/base64.hpp"

#include <asio/co_spawn.hpp>

namespace print_testing {

using namespace std::chrono_literals;

// Derives the host's time from the fake clock at each reading, so advancing that one clock moves
// both. The lambda shares ownership of it.
std::shared_ptr<TestHostClock> following_host_clock(std::shared_ptr<platform::FakeMonotonicClock> clock)
{
    return std::make_shared<TestHostClock>([clock]() -> std::optional<std::uint64_t> {
        auto const now = clock->now();
        return now.seconds * platform::Instant::nanoseconds_per_second + now.nanoseconds;
    });
}

// The wire key spells operationID with a capital D, unlike the operationId in command arguments
// and receipts.
std::string key_json(std::string const& operation_id, std::string const& generation)
{
    return nlohmann::json { { "operationID", operation_id }, { "generation", generation } }.dump();
}

std::string key_json(core::handoff::WireKey const& key)
{
    return key_json(core::mobile_wait::canonical_text(key.operation_id), core::mobile_wait::canonical_text(key.generation));
}

// Answers depend on what came before: prepare stores the size and digest, present sets a flag, and
// status reports from both. The size is a separate argument because the request no longer holds
// its document by then.
std::string GoodHost::answer(core::print_ios::PrintHostRequest const& request, std::uint64_t prepared_bytes)
{
    // key_json returns text; parsing it back nests the key as an object instead of a quoted
    // string.
    auto const key_of = [](core::handoff::WireKey const& key) { return nlohmann::json::parse(key_json(key)); };
    if (auto const* begin = std::get_if<core::print_ios::PrintBeginRequest>(&request))
        return nlohmann::json { { "version", 1 }, { "key", nlohmann::json::parse(key_json(begin->operation_id, begin->generation)) },
            { "deadlineMonotonicNanoseconds", begin->deadline_monotonic_nanoseconds } }
            .dump();
    if (auto const* prepare = std::get_if<core::print_ios::PrintPrepareRequest>(&request)) {
        m_byte_length = prepared_bytes;
        m_sha256 = prepare->sha256;
        // Prepare answers "preparing", and the next status already says "prepared", so a caller
        // has to ask for the status to get the ticket.
        return nlohmann::json { { "version", 1 }, { "key", key_of(prepare->key) }, { "phase", "preparing" } }.dump();
    }
    if (auto const* status = std::get_if<core::print_ios::PrintStatusRequest>(&request)) {
        nlohmann::json record { { "version", 1 }, { "key", key_of(status->key) } };
        // After present, status carries no ticket or metadata, and mayHaveSubmitted turns true.
        if (m_presented) {
            record["phase"] = "systemReportedCompleted";
            record["mayHaveSubmitted"] = true;
        } else {
            record["phase"] = "prepared";
            record["ticket"] = ticket;
            // Size and digest echo what prepare delivered, so they agree with the document sent.
            // The page count is a constant and isn't read from the PDF.
            record["metadata"] = { { "byteLength", m_byte_length }, { "sha256", m_sha256 }, { "pageCount", page_count } };
            record["mayHaveSubmitted"] = false;
        }
        return record.dump();
    }
    if (auto const* present = std::get_if<core::print_ios::PrintPresentRequest>(&request)) {
        m_presented = true;
        return nlohmann::json { { "version", 1 }, { "key", key_of(present->key) }, { "accepted", true } }.dump();
    }
    // Cancel is the one alternative left. Any other type reaching this line would make std::get
    // throw.
    auto const& cancel = std::get<core::print_ios::PrintCancelRequest>(request);
    return nlohmann::json { { "version", 1 }, { "key", key_of(cancel.key) }, { "mayHaveSubmitted", false } }.dump();
}

// The callback captures this, so the host must stay at its address for as long as requests can
// arrive.
ScriptedPrintHost::ScriptedPrintHost()
    : m_scripted(Scripted::create([this](core::print_ios::PrintHostRequest const& request) { return answer(request); }))
{
}

// Applies to requests answered from now on. An empty responder brings GoodHost back, with the
// state it had.
void ScriptedPrintHost::respond_with(Responder responder)
{
    std::lock_guard lock(m_mutex);
    m_responder = std::move(responder);
}

ScriptedPrintHost::Step ScriptedPrintHost::answer(core::print_ios::PrintHostRequest const& request)
{
    // Held while the responder runs, so a responder must not call respond_with(), which takes the
    // same mutex.
    std::lock_guard lock(m_mutex);
    if (m_responder)
        return m_responder(request);
    return Step::now(m_good.answer(request, m_prepared_bytes));
}

// The index is the position of the request type in the PrintHostRequest variant.
std::size_t ScriptedPrintHost::count_of(std::size_t request_index) const
{
    auto const requests = m_scripted->requests();
    return static_cast<std::size_t>(std::ranges::count_if(requests, [&](auto const& r) { return r.index() == request_index; }));
}

// Waits for at least count requests of one type, so extra ones still satisfy it. Useful when a
// command runs in the background and its requests arrive at an unknown moment.
bool ScriptedPrintHost::wait_for(std::size_t request_index, std::size_t count) const
{
    return m_scripted->wait_for_requests([&](std::vector<core::print_ios::PrintHostRequest> const& requests) {
        return static_cast<std::size_t>(std::ranges::count_if(requests, [&](auto const& r) { return r.index() == request_index; }))
            >= count;
    });
}

asio::awaitable<core::print_ios::PrintHostAnswer> ScriptedPrintHost::call_impl(core::print_ios::PrintHostRequest request, core::print_ios::PrintHostCheck)
{
    // The record keeps what was asked, not the document itself, so that its buffer
    // goes back to the broker as it would from a real host.
    if (auto* prepare = std::get_if<core::print_ios::PrintPrepareRequest>(&request)) {
        std::lock_guard lock(m_mutex);
        // Must be read before the reset on the next line; GoodHost later reports it as byteLength.
        m_prepared_bytes = prepare->document->size();
        prepare->document.reset();
    }
    // The mutex was released with the block above, because answer() takes it again. The callable
    // stays in a local so that it outlives the awaited call.
    auto call = m_scripted->factory(std::move(request));
    co_return co_await call();
}

// One page of 200 by 200 units, with no cross-reference table, so a reader has to find the objects
// by scanning. The file ends in CRLF after the end marker.
std::string small_pdf()
{
    return "%PDF-1.4\n"
           "1 0 obj <</Type /Catalog /Pages 2 0 R>> endobj\n"
           "2 0 obj <</Type /Pages /Kids [3 0 R] /Count 1>> endobj\n"
           "3 0 obj <</Type /Page /Parent 2 0 R /MediaBox [0 0 200 200]>> endobj\n"
           "trailer <</Root 1 0 R>>\n"
           "%%EOF\r\n";
}

std::string base64_of(std::string const& bytes)
{
    return codec::encode_base64(std::span(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size()));
}

core::handoff::HandoffServices test_services(std::shared_ptr<platform::FakeMonotonicClock> clock,
    std::shared_ptr<core::mobile_wait::MonotonicClock> host_clock)
{
    core::handoff::HandoffServices services;
    services.clock = std::move(clock);
    services.host_clock = std::move(host_clock);
    // A short tick keeps polling quick in real time; the other timings keep their defaults.
    services.timings.tick = 1ms;
    return services;
}

// The broker is created with its host bridge enabled, and the host is then placed in its slot
// under that slot's lock.
core::print_ios::PrintBrokerHandle broker_with_host(core::handoff::HandoffServices services, std::shared_ptr<core::print_ios::PrintHost> host)
{
    auto broker = std::make_shared<core::print_ios::NativeIOSPrintBroker>(std::move(services), core::print_ios::HostBridge::enabled);
    **broker->host().lock() = std::move(host);
    return broker;
}

PrintHandoffApp::PrintHandoffApp()
    : app(teacher::make_app_builder(std::make_shared<framework::testing::ScriptedDialogService>()),
          teacher::build_app_context(teacher::embedded_asset_table()))
{
    // Built from this fixture's own clocks and host, then stored over the broker handle the app
    // was created with. This has to precede the first print command, which would otherwise reach
    // the app's own broker.
    broker = broker_with_host(test_services(clock, host_clock), host);
    *app.app().state<core::print_ios::PrintBrokerHandle>() = broker;
}

framework::Answer PrintHandoffApp::call(std::string const& command, std::string const& args)
{
    return app.invoke(command, args);
}

// Returns at once with a future, so a test can move the clock or cancel while the command is still
// pending.
std::future<framework::Answer> PrintHandoffApp::call_async(std::string const& command, std::string const& args)
{
    return app.invoke_async(command, framework::JsonPayload { args });
}

// Starts an operation and returns its generation, which step_args() needs for each later step. A
// receipt without one gives an empty string; an answer that isn't a JSON object makes value()
// throw.
std::string PrintHandoffApp::begin(std::string const& operation_id)
{
    auto receipt = answer_json(call("native_ios_print_begin", R"({"version":1,"operationId":")" + operation_id + "\"}"));
    EXPECT_EQ(receipt.value("operationId", ""), operation_id) << receipt.dump();
    return receipt.value("generation", "");
}

// The extra text goes in before the closing brace and must start with a comma, as in
// ,"ticket":"t".
std::string PrintHandoffApp::step_args(std::string const& operation_id, std::string const& generation, std::string const& extra)
{
    return R"({"version":1,"operationId":")" + operation_id + R"(","generation":")" + generation + "\"" + extra + "}";
}

// Results and errors are both parsed and returned alike, so the caller tells them apart by their
// content. An answer with neither gives JSON null.
nlohmann::json answer_json(framework::Answer const& answer)
{
    if (auto json = framework::testing::json_of(answer))
        return nlohmann::json::parse(*json);
    if (auto error = framework::testing::error_of(answer))
        return nlohmann::json::parse(*error);
    return nullptr;
}

} // namespace print_testing
