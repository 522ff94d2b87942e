#pragma once

// A print host whose answers a test scripts, a host clock that follows the test's
// fake clock, and an application whose print hand-off broker talks to that host.

#include "apps/teacher/context_builder.hpp"
#include "apps/teacher/run.hpp"
#include "assets/embedded_assets.hpp"
#include "core/handoff/testing/scripted_host.hpp"
#include "core/native_print_ios/native_print_ios.hpp"
#include "framework/testing/runtime_idle.hpp"
#include "framework/testing/scripted_dialog.hpp"
#include "framework/testing/test_app.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace print_testing {

// A host monotonic clock whose reading the test decides.
class TestHostClock final : public core::mobile_wait::MonotonicClock {
public:
    explicit TestHostClock(std::function<std::optional<std::uint64_t>()> read)
        : m_read(std::move(read))
    {
    }

protected:
    std::uint64_t first_unused_impl() const override { return 0; }
    std::uint64_t second_unused_impl() const override { return 0; }
    std::optional<std::uint64_t> reading_impl() const override { return m_read(); }

private:
    std::function<std::optional<std::uint64_t>()> m_read;
};

// In step with the fake system clock.
std::shared_ptr<TestHostClock> following_host_clock(std::shared_ptr<platform::FakeMonotonicClock> clock);

std::string key_json(std::string const& operation_id, std::string const& generation);
std::string key_json(core::handoff::WireKey const& key);

// What a well-behaved host answers to each request. Status reports the prepared
// document with `ticket`; once a presentation was asked for, it reports completion.
struct GoodHost {
    std::string ticket = "9b2f4c1e-7d3a-4e5b-8c6d-0f1e2d3c4b5a";
    std::uint64_t page_count = 1;
    // `prepared_bytes`: the size of the document a prepare carried.
    std::string answer(core::print_ios::PrintHostRequest const& request, std::uint64_t prepared_bytes);

private:
    std::uint64_t m_byte_length = 0;
    std::string m_sha256;
    bool m_presented = false;
};

// The hand-off toolkit's scripted host behind the print host interface. It answers
// as a good host unless the test gives a responder; a held step waits for release.
class ScriptedPrintHost final : public core::print_ios::PrintHost {
public:
    using Step = core::handoff::testing::Step<std::string>;
    using Responder = std::function<Step(core::print_ios::PrintHostRequest const&)>;

    ScriptedPrintHost();

    void respond_with(Responder responder);
    // Every request so far; a prepare's document is not kept.
    std::vector<core::print_ios::PrintHostRequest> requests() const { return m_scripted->requests(); }
    std::size_t count_of(std::size_t request_index) const;
    // Waits until `count` requests of one kind were made.
    bool wait_for(std::size_t request_index, std::size_t count) const;
    bool wait_for_held() const { return m_scripted->wait_for_held(1); }
    // Answers the oldest held request; false when none is held.
    bool release(std::string json) { return m_scripted->release(std::move(json)); }

protected:
    asio::awaitable<core::print_ios::PrintHostAnswer> call_impl(core::print_ios::PrintHostRequest request, core::print_ios::PrintHostCheck check) override;

private:
    using Scripted = core::handoff::testing::ScriptedHost<core::print_ios::PrintHostRequest, std::string>;

    Step answer(core::print_ios::PrintHostRequest const& request);

    std::mutex m_mutex;
    Responder m_responder;
    GoodHost m_good;
    std::uint64_t m_prepared_bytes = 0; // of the last prepare, whose document is dropped
    std::shared_ptr<Scripted> m_scripted;
};

inline constexpr std::size_t begin_request = 0;
inline constexpr std::size_t prepare_request = 1;
inline constexpr std::size_t status_request = 2;
inline constexpr std::size_t present_request = 3;
inline constexpr std::size_t cancel_request = 4;

// A small PDF of one page.
std::string small_pdf();
std::string base64_of(std::string const& bytes);

// The services of a test broker: the test's clocks and a 1 ms re-check.
core::handoff::HandoffServices test_services(std::shared_ptr<platform::FakeMonotonicClock> clock,
    std::shared_ptr<core::mobile_wait::MonotonicClock> host_clock);
// A broker with its host bridge on and `host` attached.
core::print_ios::PrintBrokerHandle broker_with_host(core::handoff::HandoffServices services, std::shared_ptr<core::print_ios::PrintHost> host);

// The real application, its print hand-off broker replaced, before any call, by one
// with the scripted host, fake clocks and short re-check intervals.
struct PrintHandoffApp {
    PrintHandoffApp();

    std::shared_ptr<platform::FakeMonotonicClock> clock = std::make_shared<platform::FakeMonotonicClock>();
    std::shared_ptr<TestHostClock> host_clock = following_host_clock(clock);
    std::shared_ptr<ScriptedPrintHost> host = std::make_shared<ScriptedPrintHost>();
    framework::testing::TestApp app;
    core::print_ios::PrintBrokerHandle broker;

    framework::Answer call(std::string const& command, std::string const& args);
    std::future<framework::Answer> call_async(std::string const& command, std::string const& args);

    // Begins an operation and answers its generation.
    std::string begin(std::string const& operation_id);
    std::string step_args(std::string const& operation_id, std::string const& generation, std::string const& extra = "");
    // Before asserting that the host heard nothing more: the runtime has run all it had.
    bool idle() { return framework::testing::wait_until_idle(app.app().runtime()); }
};

// The JSON of an answer, or of its error, parsed for field checks.
nlohmann::json answer_json(framework::Answer const& answer);

} // namespace print_testing
