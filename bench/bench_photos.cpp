// One camera read of a 12 MiB image end to end through the command interface,
// against a host that answers at once, beside the floor of its unavoidable work
// measured in the same run: the strict Base64 decode, the SHA-256 and one copy of
// the text.

#include "apps/teacher/dispatcher.hpp"
#include "bench/save_floor.hpp"
#include "codec/base64.hpp"
#include "codec/sha256.hpp"
#include "core/native_photos/photo_broker.hpp"
#include "core/native_photos/testing/photo_host_registration.hpp"
#include "framework/app.hpp"
#include "framework/testing/test_app.hpp"
#include "tests/native_photos/scripted_photo_host.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

using Json = nlohmann::json;
using framework::testing::TestApp;

// Times the native_camera_read command alone: each iteration begins an operation, activates it and
// then reads, and only the read lies between the two clock readings. Harness builds a test app
// around the real dispatcher and a camera broker whose host is ImmediateHost. Both benchmarks work
// on the one Image that image() holds, so their rates compare directly. The host gives its text
// away with each read, so prepare_read has to run before every one.
constexpr std::size_t image_bytes = 12'582'912;

struct Image {
    Image()
    {
        std::vector<std::uint8_t> bytes(image_bytes);
        // The product alone repeats every 256 bytes; the shifted term moves the pattern on by one
        // every 512. Byte 256 is 0, for example, while byte 512 is 1.
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
        // JPEG start and end markers, set before the encoding and the hash so that both cover
        // them.
        bytes[0] = 0xFF;
        bytes[1] = 0xD8;
        bytes[image_bytes - 2] = 0xFF;
        bytes[image_bytes - 1] = 0xD9;
        base64 = codec::encode_base64(bytes);
        // The ticket is drawn once, so every iteration reads the same file under a new operation.
        file = { core::mobile_wait::draw_v4_uuid_text(), 0, "camera-001.jpg", "image/jpeg", image_bytes, 4000, 3000,
            codec::sha256_hex(bytes) };
    }
    // 12,582,912 bytes divide by three, so this is exactly 16,777,216 characters without padding.
    std::string base64;
    core::photos::PhotoFile file;
};

Image const& image()
{
    // Built on the first call; the language makes that initialisation thread-safe, so the host's
    // callback may call this from another thread.
    static Image const instance;
    return instance;
}

// The steady clock as the host's clock.
class SteadyHostClock final : public core::mobile_wait::MonotonicClock {
protected:
    std::uint64_t first_unused_impl() const override { return 0; }
    std::uint64_t second_unused_impl() const override { return 0; }
    std::optional<std::uint64_t> reading_impl() const override
    {
        // Raw ticks in the steady clock's own period, without conversion; a reading is always
        // present.
        return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
};

std::string text(core::mobile_wait::Uuid const& uuid) { return core::mobile_wait::canonical_text(uuid); }

// Answers every request at once, as an honest camera host would. The text of the
// next read is made before the read starts: making it is the host's work.
struct ImmediateHost {
    std::mutex mutex;
    // Good for one read: answering moves it out, and a second read without prepare_read would send
    // a moved-from string.
    std::string next_content;

    void prepare_read()
    {
        std::lock_guard lock(mutex);
        next_content = image().base64;
    }

    photos_test::ScriptedPhotoHost::Step answer(core::photos::PhotoHostRequest const& request)
    {
        std::lock_guard lock(mutex);
        core::photos::PhotoHostReply reply = std::visit(
            [this](auto const& r) -> core::photos::PhotoHostReply {
                using R = std::decay_t<decltype(r)>;
                // Begin carries its ids directly, the other requests inside a key. The last branch
                // takes every remaining type, so a new request type with a key would compile and
                // be answered as a status.
                if constexpr (std::is_same_v<R, core::photos::photo_request::Begin>)
                    return core::photos::photo_reply::BeginReply { r.operation_id, r.generation, r.deadline, 1 };
                else if constexpr (std::is_same_v<R, core::photos::photo_request::Read>)
                    return core::photos::photo_reply::ReadReply { text(r.key.operation_id), text(r.key.generation), image().file,
                        std::move(next_content) };
                else if constexpr (std::is_same_v<R, core::photos::photo_request::Cancel>)
                    return core::photos::photo_reply::CancelReply { text(r.key.operation_id), text(r.key.generation) };
                else
                    return core::photos::photo_reply::StatusReply { text(r.key.operation_id), text(r.key.generation),
                        { image().file }, 7 };
            },
            request);
        return photos_test::ScriptedPhotoHost::Step::now(std::move(reply));
    }
};

struct Harness {
    Harness()
    {
        auto camera = core::photos::new_photo_broker<core::photos::NativeCameraBroker>(std::make_shared<SteadyHostClock>());
        // The callback keeps `this`. That stays valid because the mutex in `host` makes Harness
        // impossible to copy or move.
        core::photos::testing::register_photo_host(*camera,
            std::make_shared<photos_test::ScriptedPhotoHost>([this](auto const& request) { return host.answer(request); }));
        framework::AppBuilder builder;
        // Only camera commands are sent here, so this broker gets neither a ticking clock nor a
        // host.
        builder.manage<core::photos::PhotosBrokerHandle>(core::photos::new_photo_broker<core::photos::NativePhotosBroker>(core::mobile_wait::new_no_monotonic_clock()));
        builder.manage<core::photos::CameraBrokerHandle>(camera);
        builder.invoke_handler(&teacher::invoke_dispatcher);
        app = std::make_unique<TestApp>(std::move(builder), framework::AppContext {});
    }

    framework::Answer invoke(std::string const& command, Json const& args) { return app->invoke(command, args.dump()); }

    // For the untimed steps: a refused command ends the process, so no figure can come from a
    // half-prepared operation.
    Json record(std::string const& command, Json const& args)
    {
        auto answer = invoke(command, args);
        auto json = framework::testing::json_of(answer);
        if (!json) {
            std::fprintf(stderr, "%s failed: %s\n", command.c_str(), framework::testing::outcome_of(answer).c_str());
            std::abort();
        }
        return Json::parse(*json);
    }

    // Declared before `app` so that it is destroyed after it: the broker's callback refers to this
    // host.
    ImmediateHost host;
    std::unique_ptr<TestApp> app;
};

void BM_camera_read_12MiB(benchmark::State& state)
{
    Harness harness;
    (void)image();
    for (auto _ : state) {
        auto const id = core::mobile_wait::draw_v4_uuid_text();
        // The generation comes from the begin answer and, with the id, forms the key that activate
        // and read must repeat.
        auto const generation = harness.record("native_camera_begin", { { "operationId", id } })["generation"];
        Json const key { { "operationId", id }, { "generation", generation } };
        harness.record("native_camera_activate", key);
        auto read = key;
        read["ticket"] = image().file.ticket;
        harness.host.prepare_read();

        auto const start = std::chrono::steady_clock::now();
        auto answer = harness.invoke("native_camera_read", read);
        auto const end = std::chrono::steady_clock::now();
        // A length check, outside the timed span, shows that the answer is large enough to hold
        // the whole text without parsing 16 MiB again.
        auto const* json = std::get_if<framework::JsonAnswer>(&answer);
        if (!json || json->text.size() < image().base64.size())
            std::abort();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    // Counts image bytes, not Base64 characters, as the floor does.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image_bytes));
}
BENCHMARK(BM_camera_read_12MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// What no read can avoid: the shared document floor over the text, and handing
// the text on once.
void BM_camera_read_floor(benchmark::State& state)
{
    auto const& source = image();
    bench::DocumentFloor floor;
    // Kept across iterations, so after the first one the copy goes into memory already allocated.
    std::string answer;
    for (auto _ : state) {
        // Comparing the hash proves that the floor really decoded this image.
        auto const checked = floor.check(source.base64);
        if (!checked || codec::hex_lower(checked->sha256) != source.file.sha256)
            std::abort();
        answer = source.base64;
        benchmark::DoNotOptimize(answer.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image_bytes));
}
// No manual time here: the whole loop body is measured.
BENCHMARK(BM_camera_read_floor)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace
