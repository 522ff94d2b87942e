#pragma once

#include "core/handoff/testing/fake_host_clock.hpp"
#include "core/handoff/testing/scripted_host.hpp"
#include "core/native_export/export_broker.hpp"
#include "core/native_export/export_lookup.hpp"
#include "core/native_export/export_receipts.hpp"
#include "core/native_export/share_steps.hpp"
#include "framework/testing/runtime_idle.hpp"
#include "framework/testing/test_app.hpp"
#include "platform/monotonic_clock.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace export_test {

using Json = nlohmann::ordered_json;

using core::handoff::testing::FakeHostClock;

inline constexpr char const* id_a = "3f2c6f0e-8d1b-4c2a-9e5f-1a2b3c4d5e6f";
inline constexpr char const* id_b = "b7e2a1c4-5d6f-4a8b-8c9d-0e1f2a3b4c5d";
inline constexpr char const* nil_id = "00000000-0000-0000-0000-000000000000";

std::string upper(std::string text);
// A file of the fixtures folder.
std::vector<std::uint8_t> fixture(std::string const& name);
core::handoff::WireKey key_of(std::string const& id, std::string const& generation);

// The export and share host of the tests. Export requests and share requests go
// to two scripted hosts; before a share request is scripted, the host runs the
// step the broker handed it, as a real host does before it acts, and keeps what
// the step answered.
class ScriptedExportHost final : public core::exporting::ExportHost {
public:
    struct ShareCall {
        core::exporting::ExportHostRequest request;
        core::exporting::ShareStepCallback step;
    };
    using ExportSide = core::handoff::testing::ScriptedHost<core::exporting::ExportHostRequest, core::exporting::ExportHostAnswer>;
    using ShareSide = core::handoff::testing::ScriptedHost<ShareCall, std::string>;
    using ExportStep = core::handoff::testing::Step<core::exporting::ExportHostAnswer>;
    using ShareStep = core::handoff::testing::Step<std::string>;

    std::shared_ptr<ExportSide> const exports = ExportSide::create();
    std::shared_ptr<ShareSide> const shares = ShareSide::create();
    std::atomic<bool> runs_steps { true };

    std::vector<std::expected<void, core::exporting::ExportError>> step_results() const
    {
        std::lock_guard lock(m_mutex);
        return m_step_results;
    }

private:
    asio::awaitable<core::exporting::ExportHostAnswer> call_impl(core::exporting::ExportHostRequest request) override
    {
        return exports->factory(std::move(request))();
    }

    asio::awaitable<core::exporting::ShareHostAnswer> call_impl(core::exporting::ExportHostRequest request, core::exporting::ShareStepCallback step) override
    {
        if (runs_steps.load()) {
            auto result = step();
            std::lock_guard lock(m_mutex);
            m_step_results.push_back(result);
        }
        // The call keeps its factory, and with it the scripted host, until it answers.
        auto call = shares->factory(ShareCall { std::move(request), std::move(step) });
        co_return co_await call();
    }

    mutable std::mutex m_mutex;
    std::vector<std::expected<void, core::exporting::ExportError>> m_step_results;
};

inline core::exporting::ExportPhase phase_of(core::exporting::ExportOperation& operation) { return (*operation.state.lock())->phase; }

// A platform on which a host is registered and both families are enabled.
inline constexpr core::exporting::ExportBrokerSettings with_host_platform { .platform = core::exporting::ExportPlatform::pdfAndCsv, .export_enabled = 1, .share_enabled = 1 };

// An application with the real dispatcher and an export broker whose clocks the
// test moves; no host is registered, as on this platform.
class ExportApp {
public:
    explicit ExportApp(core::exporting::ExportBrokerSettings settings = {});
    ~ExportApp();

    framework::Answer call(std::string const& command, Json const& args, std::string const& window = "main");
    framework::Answer call_text(std::string const& command, std::string const& json_args, std::string const& window = "main");
    std::future<framework::Answer> call_async(std::string const& command, Json const& args);

    // Registers the scripted host, as start-up would on a platform that has one.
    ScriptedExportHost& register_host();
    // The current operation, as a test looks at it.
    core::exporting::ExportOperationHandle current();

    core::exporting::NativeExportBroker& broker() { return *m_broker; }
    // The runtime has run everything a call, a clock move or a host answer set going.
    bool idle() { return framework::testing::wait_until_idle(m_app->app().runtime()); }
    // Begins an operation as a host would have had it: reserved, with this key recorded.
    core::exporting::ExportOperationHandle begin(core::exporting::ExportFamily family, core::exporting::ExportDocument document = {},
        std::string const& id = id_a, std::string const& generation = id_b);

    std::shared_ptr<platform::FakeMonotonicClock> clock = std::make_shared<platform::FakeMonotonicClock>();
    std::shared_ptr<FakeHostClock> host_clock = std::make_shared<FakeHostClock>();

private:
    core::exporting::ExportBrokerHandle m_broker;
    std::unique_ptr<framework::testing::TestApp> m_app;
};

// Whether `done` holds once the runtime has run all it had: the effects of the
// test's last step are then in, and nothing that is not in will come of it.
template <class Done>
bool settles(ExportApp& app, Done done)
{
    return app.idle() && done();
}

// The answer as JSON: the record, or the error value.
Json answer_json(framework::Answer const& answer);

} // namespace export_test
