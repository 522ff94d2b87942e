#include "photos_fixture.hpp"

#include "apps/teacher/dispatcher.hpp"
#include "codec/base64.hpp"
#include "codec/sha256.hpp"
#include "core/native_photos/testing/photo_host_registration.hpp"

#include <cstdio>

namespace photos_test {

namespace {

using namespace std::chrono_literals;

std::string text(core::mobile_wait::Uuid const& uuid) { return core::mobile_wait::canonical_text(uuid); }

std::string file_name(core::photos::PhotoMode mode, std::uint64_t index, std::string const& mime)
{
    std::string const extension = mime == "image/png" ? "png" : "jpg";
    if (mode == core::photos::PhotoMode::camera)
        return "camera-001." + extension;
    char number[16];
    std::snprintf(number, sizeof number, "%03u", static_cast<unsigned>(index + 1));
    return "photo-" + std::string(number) + "." + extension;
}

} // namespace

TestImage make_image(core::photos::PhotoMode mode, std::uint64_t index, std::string mime, std::size_t size)
{
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 31 + index);
    if (mime == "image/png") {
        std::uint8_t const signature[] = { 0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A };
        std::copy(std::begin(signature), std::end(signature), bytes.begin());
    } else {
        bytes[0] = 0xFF;
        bytes[1] = 0xD8;
        bytes[size - 2] = 0xFF;
        bytes[size - 1] = 0xD9;
    }
    core::photos::PhotoFile file { new_id(), index, file_name(mode, index, mime), mime, size, 640, 480, codec::sha256_hex(bytes) };
    return { std::move(file), codec::encode_base64(bytes) };
}

core::photos::PhotoFile make_file(core::photos::PhotoMode mode, std::uint64_t index, std::uint64_t byte_length)
{
    return { new_id(), index, file_name(mode, index, "image/jpeg"), "image/jpeg", byte_length, 4000, 3000,
        std::string(64, 'a') };
}

std::string new_id() { return core::mobile_wait::draw_v4_uuid_text(); }

void PhotoFlowTest::start(core::photos::PhotoMode new_mode)
{
    // Release whatever an earlier build still holds, so no wait outlives its runtime.
    if (host)
        while (host->release(std::unexpected(core::photos::photo_error(core::photos::PhotoErrorCode::drainerStopped)))) { }
    app.reset();
    script([](Script& s) { s = Script {}; });
    mode = new_mode;
    clock = std::make_shared<platform::FakeMonotonicClock>();
    host_clock = std::make_shared<FakeHostClock>();
    host = std::make_shared<ScriptedPhotoHost>([this](core::photos::PhotoHostRequest const& r) { return answer(r); });
    core::handoff::HandoffServices services;
    services.clock = clock;
    services.timings.tick = 1ms;
    auto photos = core::photos::new_photo_broker<core::photos::NativePhotosBroker>(host_clock, services);
    auto camera = core::photos::new_photo_broker<core::photos::NativeCameraBroker>(host_clock, services);
    core::photos::PhotoBroker& hosted = mode == core::photos::PhotoMode::camera ? static_cast<core::photos::PhotoBroker&>(*camera) : *photos;
    core::photos::testing::register_photo_host(hosted, host);

    framework::AppBuilder builder;
    builder.manage<core::photos::PhotosBrokerHandle>(photos);
    builder.manage<core::photos::CameraBrokerHandle>(camera);
    builder.invoke_handler(&teacher::invoke_dispatcher);
    app = std::make_unique<framework::testing::TestApp>(std::move(builder), framework::AppContext {});
}

void PhotoFlowTest::TearDown()
{
    if (app)
        while (host->release(std::unexpected(core::photos::photo_error(core::photos::PhotoErrorCode::drainerStopped)))) { }
    app.reset();
}

core::photos::PhotoBroker& PhotoFlowTest::broker()
{
    if (mode == core::photos::PhotoMode::camera)
        return **app->app().state<core::photos::CameraBrokerHandle>();
    return **app->app().state<core::photos::PhotosBrokerHandle>();
}

std::future<Answer> PhotoFlowTest::call_async(std::string const& step, Json const& args)
{
    std::string const family = mode == core::photos::PhotoMode::camera ? "camera" : "photos";
    return app->invoke_async("native_" + family + "_" + step, framework::JsonPayload { args.dump() });
}

Answer PhotoFlowTest::call(std::string const& step, Json const& args)
{
    auto answer = call_async(step, args);
    if (answer.wait_for(60s) != std::future_status::ready)
        throw std::runtime_error("no answer to " + step);
    return answer.get();
}

Json PhotoFlowTest::record(Answer const& answer)
{
    auto json = framework::testing::json_of(answer);
    if (!json) {
        ADD_FAILURE() << "expected a record, got " << framework::testing::outcome_of(answer);
        return Json();
    }
    return Json::parse(*json);
}

std::string PhotoFlowTest::code(Answer const& answer)
{
    auto error = framework::testing::error_of(answer);
    if (!error)
        return "<ok>";
    auto const parsed = Json::parse(*error);
    return parsed.is_object() ? parsed.value("code", "<no code>") : "<text error>";
}

void PhotoFlowTest::begin()
{
    id = new_id();
    auto receipt = record(call("begin", { { "operationId", id } }));
    generation = receipt.value("generation", "");
}

void PhotoFlowTest::reach_ready(std::vector<TestImage> ready)
{
    script([&](Script& s) {
        s.images = std::move(ready);
        s.status_phase = core::photos::PhotoPhase::ready;
    });
    begin();
    ASSERT_EQ(code(call("activate", key_args())), "<ok>");
    ASSERT_EQ(phase(), "ready");
}

Answer PhotoFlowTest::read(std::string const& ticket)
{
    auto args = key_args();
    args["ticket"] = ticket;
    return call("read", args);
}

std::string PhotoFlowTest::phase()
{
    auto answer = call("status", key_args());
    if (code(answer) != "<ok>")
        return "error:" + code(answer);
    return record(answer).value("phase", "");
}

core::photos::photo_request::Cancel PhotoFlowTest::last_cancel() const
{
    auto const requests = host->requests();
    for (auto it = requests.rbegin(); it != requests.rend(); ++it)
        if (auto const* cancel = std::get_if<core::photos::photo_request::Cancel>(&*it))
            return *cancel;
    ADD_FAILURE() << "the host received no Cancel";
    return {};
}

ScriptedPhotoHost::Step PhotoFlowTest::answer(core::photos::PhotoHostRequest const& request)
{
    std::lock_guard lock(m_script_mutex);
    if (m_script.hold.contains(static_cast<RequestKind>(request.index())))
        return ScriptedPhotoHost::Step::held();
    auto const max_pages = core::photos::photo_mode_limits(mode).max_pages;
    core::photos::PhotoHostReply reply = std::visit(
        [&](auto const& r) -> core::photos::PhotoHostReply {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, core::photos::photo_request::Begin>) {
                return core::photos::photo_reply::BeginReply { r.operation_id, r.generation, r.deadline, max_pages };
            } else if constexpr (std::is_same_v<R, core::photos::photo_request::Cancel>) {
                return core::photos::photo_reply::CancelReply { text(r.key.operation_id), text(r.key.generation) };
            } else if constexpr (std::is_same_v<R, core::photos::photo_request::Read>) {
                core::photos::photo_reply::ReadReply read { text(r.key.operation_id), text(r.key.generation), {}, {} };
                for (auto const& image : m_script.images)
                    if (image.file.ticket == r.ticket) {
                        read.file = image.file;
                        read.content_base64 = image.base64;
                    }
                m_script.read.insert(r.ticket);
                return read;
            } else {
                bool const activating = std::is_same_v<R, core::photos::photo_request::Activate>;
                auto const phase = activating ? m_script.activate_phase : m_script.status_phase;
                core::photos::photo_reply::StatusReply status { text(r.key.operation_id), text(r.key.generation), {},
                    static_cast<std::uint64_t>(phase) };
                if (phase == core::photos::PhotoPhase::ready)
                    for (auto const& image : m_script.images)
                        if (!m_script.read.contains(image.file.ticket))
                            status.files.push_back(image.file);
                return status;
            }
        },
        request);
    if (m_script.tamper)
        m_script.tamper(reply);
    return ScriptedPhotoHost::Step::now(std::move(reply));
}

} // namespace photos_test
