#pragma once

#include "core/handoff/testing/fake_host_clock.hpp"
#include "core/native_photos/photo_broker.hpp"
#include "framework/testing/runtime_idle.hpp"
#include "framework/testing/test_app.hpp"
#include "scripted_photo_host.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace photos_test {

using framework::Answer;
using Json = nlohmann::json;

using core::handoff::testing::FakeHostClock;

struct TestImage {
    core::photos::PhotoFile file;
    std::string base64;
};

// Image bytes of the declared type with a valid record for them.
TestImage make_image(core::photos::PhotoMode mode, std::uint64_t index, std::string mime, std::size_t size);
// A record with only the metadata, for answers that are never read.
core::photos::PhotoFile make_file(core::photos::PhotoMode mode, std::uint64_t index, std::uint64_t byte_length);
std::string new_id();

class PhotoFlowTest : public ::testing::Test {
protected:
    void SetUp() override { start(core::photos::PhotoMode::photos); }
    void TearDown() override;

    // Builds the application anew: both brokers with fake clocks and the host.
    void start(core::photos::PhotoMode mode);
    core::photos::PhotoBroker& broker();

    Answer call(std::string const& step, Json const& args);
    std::future<Answer> call_async(std::string const& step, Json const& args);
    static Json record(Answer const& answer);
    // The error's "code" word, or "<ok>" for a success.
    static std::string code(Answer const& answer);
    Json key_args() const { return Json { { "operationId", id }, { "generation", generation } }; }

    // Begins with a new id; stores id and generation.
    void begin();
    // Begins, activates and reports these images ready.
    void reach_ready(std::vector<TestImage> ready);
    Answer read(std::string const& ticket);
    std::string phase();
    // The last Cancel the host received.
    core::photos::photo_request::Cancel last_cancel() const;

    // What the honest host answers; a test changes it under the lock.
    struct Script {
        core::photos::PhotoPhase activate_phase = core::photos::PhotoPhase::picking;
        core::photos::PhotoPhase status_phase = core::photos::PhotoPhase::picking;
        std::vector<TestImage> images;
        std::set<RequestKind> hold;
        std::set<std::string> read; // tickets the host delivered; an honest host lists them no more
        std::function<void(core::photos::PhotoHostReply&)> tamper;
    };
    template <class F>
    void script(F change)
    {
        std::lock_guard lock(m_script_mutex);
        change(m_script);
    }

    core::photos::PhotoMode mode = core::photos::PhotoMode::photos;
    std::shared_ptr<platform::FakeMonotonicClock> clock;
    std::shared_ptr<FakeHostClock> host_clock;
    std::shared_ptr<ScriptedPhotoHost> host;
    std::unique_ptr<framework::testing::TestApp> app;
    std::string id;
    std::string generation;

private:
    ScriptedPhotoHost::Step answer(core::photos::PhotoHostRequest const& request);

    std::mutex m_script_mutex;
    Script m_script;
};

} // namespace photos_test
