#include "tests/native_print_ios/print_host_fixture.hpp"

#include "core/codec/base64.hpp"

#include <asio/co_spawn.hpp>

namespace print_testing {

using namespace std::chrono_literals;

std::shared_ptr<TestHostClock> following_host_clock(std::shared_ptr<platform::FakeMonotonicClock> clock)
{
    return std::make_shared<TestHostClock>([clock]() -> std::optional<std::uint64_t> {
        auto const now = clock->now();
        return now.seconds * platform::Instant::nanoseconds_per_second + now.nanoseconds;
    });
}

std::string key_json(std::string const& operation_id, std::string const& generation)
{
    return nlohmann::json { { "operationID", operation_id }, { "generation", generation } }.dump();
}

std::string key_json(core::WireKey const& key)
{
    return key_json(core::canonical_text(key.operation_id), core::canonical_text(key.generation));
}

std::string GoodHost::answer(core::PrintHostRequest const& request)
{
    auto const key_of = [](core::WireKey const& key) { return nlohmann::json::parse(key_json(key)); };
    if (auto const* begin = std::get_if<core::PrintBeginRequest>(&request))
        return nlohmann::json { { "version", 1 }, { "key", nlohmann::json::parse(key_json(begin->operation_id, begin->generation)) },
            { "deadlineMonotonicNanoseconds", begin->deadline_monotonic_nanoseconds } }
            .dump();
    if (auto const* prepare = std::get_if<core::PrintPrepareRequest>(&request)) {
        m_byte_length = prepare->document->size();
        m_sha256 = prepare->sha256;
        return nlohmann::json { { "version", 1 }, { "key", key_of(prepare->key) }, { "phase", "preparing" } }.dump();
    }
    if (auto const* status = std::get_if<core::PrintStatusRequest>(&request)) {
        nlohmann::json record { { "version", 1 }, { "key", key_of(status->key) } };
        if (m_presented) {
            record["phase"] = "systemReportedCompleted";
            record["mayHaveSubmitted"] = true;
        } else {
            record["phase"] = "prepared";
            record["ticket"] = ticket;
            record["metadata"] = { { "byteLength", m_byte_length }, { "sha256", m_sha256 }, { "pageCount", page_count } };
            record["mayHaveSubmitted"] = false;
        }
        return record.dump();
    }
    if (auto const* present = std::get_if<core::PrintPresentRequest>(&request)) {
        m_presented = true;
        return nlohmann::json { { "version", 1 }, { "key", key_of(present->key) }, { "accepted", true } }.dump();
    }
    auto const& cancel = std::get<core::PrintCancelRequest>(request);
    return nlohmann::json { { "version", 1 }, { "key", key_of(cancel.key) }, { "mayHaveSubmitted", false } }.dump();
}

void ScriptedPrintHost::respond_with(Responder responder)
{
    std::lock_guard lock(m_mutex);
    m_responder = std::move(responder);
}

std::vector<core::PrintHostRequest> ScriptedPrintHost::requests()
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::size_t ScriptedPrintHost::count_of(std::size_t request_index)
{
    std::lock_guard lock(m_mutex);
    return static_cast<std::size_t>(std::ranges::count_if(m_requests, [&](auto const& r) { return r.index() == request_index; }));
}

bool ScriptedPrintHost::wait_for(std::size_t request_index, std::size_t count, std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] {
        return static_cast<std::size_t>(std::ranges::count_if(m_requests, [&](auto const& r) { return r.index() == request_index; }))
            >= count;
    });
}

bool ScriptedPrintHost::wait_for_pending(std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] { return !m_pending.empty(); });
}

void ScriptedPrintHost::release(std::string json)
{
    std::optional<framework::oneshot::Sender<std::string>> sender;
    {
        std::lock_guard lock(m_mutex);
        ASSERT_FALSE(m_pending.empty()) << "no answer is held";
        sender.emplace(std::move(m_pending.front()));
        m_pending.erase(m_pending.begin());
    }
    (void)std::move(*sender).send(std::move(json));
}

asio::awaitable<std::string> ScriptedPrintHost::call_impl(core::PrintHostRequest request, core::PrintHostCheck)
{
    std::optional<std::string> reply;
    std::optional<framework::oneshot::Receiver<std::string>> held;
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(request);
        // The record keeps what was asked, not the document itself.
        if (auto* prepare = std::get_if<core::PrintPrepareRequest>(&m_requests.back()))
            prepare->document.reset();
        reply = m_responder ? m_responder(request) : std::optional<std::string>(m_good.answer(request));
        if (!reply) {
            auto [sender, receiver] = framework::oneshot::channel<std::string>();
            m_pending.push_back(std::move(sender));
            held.emplace(std::move(receiver));
        }
        m_changed.notify_all();
    }
    if (reply)
        co_return *reply;
    auto value = co_await held->receive();
    co_return value.value_or("");
}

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

namespace {

core::PrintHandoffServices test_services(PrintHandoffApp const& fixture)
{
    core::PrintHandoffServices services;
    services.clock = fixture.clock;
    services.host_clock = fixture.host_clock;
    services.timings.waits.tick = 1ms;
    services.timings.expiry_recheck = 1ms;
    return services;
}

} // namespace

PrintHandoffApp::PrintHandoffApp()
    : app(teacher::make_app_builder(std::make_shared<framework::testing::ScriptedDialogService>()),
          teacher::build_app_context(teacher::embedded_asset_table()))
{
    broker = std::make_shared<core::NativeIOSPrintBroker>(test_services(*this), host, core::HostBridge::Enabled);
    *app.app().state<core::PrintBrokerHandle>() = broker;
}

framework::Answer PrintHandoffApp::call(std::string const& command, std::string const& args)
{
    return app.invoke(command, args);
}

std::future<framework::Answer> PrintHandoffApp::call_async(std::string const& command, std::string const& args)
{
    return app.invoke_async(command, framework::JsonPayload { args });
}

std::string PrintHandoffApp::begin(std::string const& operation_id)
{
    auto receipt = answer_json(call("native_ios_print_begin", R"({"version":1,"operationId":")" + operation_id + "\"}"));
    EXPECT_EQ(receipt.value("operationId", ""), operation_id) << receipt.dump();
    return receipt.value("generation", "");
}

std::string PrintHandoffApp::step_args(std::string const& operation_id, std::string const& generation, std::string const& extra)
{
    return R"({"version":1,"operationId":")" + operation_id + R"(","generation":")" + generation + "\"" + extra + "}";
}

nlohmann::json answer_json(framework::Answer const& answer)
{
    if (auto json = framework::testing::json_of(answer))
        return nlohmann::json::parse(*json);
    if (auto error = framework::testing::error_of(answer))
        return nlohmann::json::parse(*error);
    return nullptr;
}

} // namespace print_testing
