#pragma once

// A print host whose answers a test scripts, a host clock that follows the test's
// fake clock, and an application whose print hand-off broker talks to that host.

#include "apps/teacher/app_context.hpp"
#include "apps/teacher/run.hpp"
#include "assets/embedded_assets.hpp"
#include "core/native_print_ios/native_print_ios.hpp"
#include "framework/oneshot.hpp"
#include "framework/testing/scripted_dialog.hpp"
#include "framework/testing/test_app.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace print_testing {

// A host monotonic clock whose reading the test decides.
class TestHostClock final : public core::MonotonicClock {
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
std::string key_json(core::WireKey const& key);

// What a well-behaved host answers to each request. Status reports the prepared
// document with `ticket`; once a presentation was asked for, it reports completion.
struct GoodHost {
    std::string ticket = "9b2f4c1e-7d3a-4e5b-8c6d-0f1e2d3c4b5a";
    std::uint64_t page_count = 1;
    std::string answer(core::PrintHostRequest const& request);

private:
    std::uint64_t m_byte_length = 0;
    std::string m_sha256;
    bool m_presented = false;
};

// Records every request. A reply of none holds the answer until the test releases it.
class ScriptedPrintHost final : public core::PrintHost {
public:
    using Responder = std::function<std::optional<std::string>(core::PrintHostRequest const&)>;

    void respond_with(Responder responder);
    std::vector<core::PrintHostRequest> requests();
    std::size_t count_of(std::size_t request_index);
    // Waits until `count` requests of one kind were made.
    bool wait_for(std::size_t request_index, std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));
    bool wait_for_pending(std::chrono::milliseconds limit = std::chrono::seconds(10));
    void release(std::string json);

protected:
    asio::awaitable<std::string> call_impl(core::PrintHostRequest request, core::PrintHostCheck check) override;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    Responder m_responder;
    GoodHost m_good;
    std::vector<core::PrintHostRequest> m_requests;
    std::vector<framework::oneshot::Sender<std::string>> m_pending;
};

inline constexpr std::size_t begin_request = 0;
inline constexpr std::size_t prepare_request = 1;
inline constexpr std::size_t status_request = 2;
inline constexpr std::size_t present_request = 3;
inline constexpr std::size_t cancel_request = 4;

// A small PDF of one page.
std::string small_pdf();
std::string base64_of(std::string const& bytes);

// The real application, its print hand-off broker replaced, before any call, by one
// with the scripted host, fake clocks and short re-check intervals.
struct PrintHandoffApp {
    PrintHandoffApp();

    std::shared_ptr<platform::FakeMonotonicClock> clock = std::make_shared<platform::FakeMonotonicClock>();
    std::shared_ptr<TestHostClock> host_clock = following_host_clock(clock);
    std::shared_ptr<ScriptedPrintHost> host = std::make_shared<ScriptedPrintHost>();
    framework::testing::TestApp app;
    core::PrintBrokerHandle broker;

    framework::Answer call(std::string const& command, std::string const& args);
    std::future<framework::Answer> call_async(std::string const& command, std::string const& args);

    // Begins an operation and answers its generation.
    std::string begin(std::string const& operation_id);
    std::string step_args(std::string const& operation_id, std::string const& generation, std::string const& extra = "");
};

// The JSON of an answer, or of its error, parsed for field checks.
nlohmann::json answer_json(framework::Answer const& answer);

} // namespace print_testing
