/*
 * Wires one broker into a test application so that a test can reach it two ways: by commands sent
 * through the dispatcher, or by direct calls on the broker. Both ways meet in the same broker
 * object, so what a command changes shows in its slot and the reverse. A host has to be registered
 * before a call that needs one.
 */
#include "export_fixture.hpp"

#include "apps/teacher/dispatcher.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

namespace export_test {

std::string upper(std::string text)
{
    // The lambda takes an unsigned char because std::toupper is undefined for negative values,
    // which a plain char can hold.
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

std::vector<std::uint8_t> fixture(std::string const& name)
{
    std::ifstream in(std::string(QUILL_EXPORT_FIXTURES) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    // EXPECT_TRUE does not stop the test, so a file that cannot be opened gives a recorded failure
    // and an empty vector.
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

core::handoff::WireKey key_of(std::string const& id, std::string const& generation)
{
    // Both texts must parse, since the results are dereferenced unchecked.
    return core::handoff::WireKey { *core::exporting::parse_operation_id(id), *core::exporting::parse_operation_id(generation) };
}

ExportApp::ExportApp(core::exporting::ExportBrokerSettings settings)
{
    core::handoff::HandoffServices services;
    services.clock = clock;
    services.host_clock = host_clock;
    services.timings.tick = std::chrono::milliseconds(1);
    m_broker = std::make_shared<core::exporting::NativeExportBroker>(settings, services);
    framework::AppBuilder builder;
    builder.manage<core::exporting::ExportBrokerHandle>(m_broker);
    builder.invoke_handler(&teacher::invoke_dispatcher);
    m_app = std::make_unique<framework::testing::TestApp>(std::move(builder), framework::AppContext {});
}

ExportApp::~ExportApp() = default;

framework::Answer ExportApp::call(std::string const& command, Json const& args, std::string const& window)
{
    return call_text(command, args.dump(), window);
}

framework::Answer ExportApp::call_text(std::string const& command, std::string const& json_args, std::string const& window)
{
    framework::testing::CallOptions options;
    options.window_label = window;
    return m_app->invoke(command, json_args, options);
}

std::future<framework::Answer> ExportApp::call_async(std::string const& command, Json const& args)
{
    return m_app->invoke_async(command, framework::JsonPayload { args.dump() });
}

ScriptedExportHost& ExportApp::register_host()
{
    auto host = std::make_shared<ScriptedExportHost>();
    **m_broker->host().lock() = host;
    // The reference stays valid only while the broker's slot holds this host.
    return *host;
}

core::exporting::ExportOperationHandle ExportApp::current() { return **m_broker->state().lock(); }

core::exporting::ExportOperationHandle ExportApp::begin(core::exporting::ExportFamily family, core::exporting::ExportDocument document,
    std::string const& id, std::string const& generation)
{
    auto operation = core::exporting::begin_export_operation(m_broker, m_app->app().runtime().executor(),
        *core::exporting::parse_operation_id(id), document, family);
    EXPECT_TRUE(operation.has_value());
    if (!operation)
        return nullptr;
    // The key is recorded separately because beginning alone leaves it unset, and a lookup by pair
    // would then find nothing.
    EXPECT_TRUE(core::exporting::record_export_key(**operation, key_of(id, generation)));
    return *operation;
}

Json answer_json(framework::Answer const& answer)
{
    if (auto json = framework::testing::json_of(answer))
        return Json::parse(*json);
    // Wrapping the value under "error" keeps a failure distinct from a record; an answer that is
    // neither becomes the string "bytes".
    if (auto error = framework::testing::error_of(answer))
        return Json { { "error", Json::parse(*error) } };
    return Json("bytes");
}

} // namespace export_test
