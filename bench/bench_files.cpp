// The file broker's heavy paths, end to end through the command interface:
// committing a 32 MiB PDF (JSON payload text in, receipt out) beside the floor of
// its unavoidable steps measured in the same run, and picking and reading 20
// images of 5 MiB.

#include "apps/teacher/dispatcher.hpp"
#include "bench/bench_documents.hpp"
#include "core/native_files/native_files.hpp"
#include "core/native_mobile_wait/uuid.hpp"
#include "core/codec/base64.hpp"
#include "core/codec/sha256.hpp"
#include "framework/app.hpp"
#include "framework/dialog.hpp"
#include "framework/testing/scripted_dialog.hpp"
#include "framework/testing/test_app.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using Json = nlohmann::json;
using framework::testing::ScriptedDialogService;
using framework::testing::TestApp;

struct Folder {
    Folder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "quill-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        path = std::filesystem::canonical(pattern);
    }
    ~Folder() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

struct Harness {
    Harness()
    {
        framework::AppBuilder builder;
        builder.manage<core::NativeFileBroker>();
        builder.manage<framework::DialogServiceHandle>(dialogs);
        builder.invoke_handler(&teacher::invoke_dispatcher);
        app = std::make_unique<TestApp>(std::move(builder), framework::AppContext {});
    }

    Json invoke(std::string const& command, Json const& args)
    {
        auto answer = app->invoke(command, args.dump());
        auto text = framework::testing::json_of(answer);
        if (!text) {
            std::fprintf(stderr, "%s failed: %s\n", command.c_str(), framework::testing::error_of(answer).value_or("bytes").c_str());
            std::abort();
        }
        return Json::parse(*text);
    }

    std::pair<std::string, std::string> begin()
    {
        auto id = core::draw_v4_uuid_text();
        auto receipt = invoke("native_begin_file_operation", { { "operationId", id } });
        return { id, receipt["generation"] };
    }

    std::shared_ptr<ScriptedDialogService> dialogs = std::make_shared<ScriptedDialogService>();
    std::unique_ptr<TestApp> app;
};

using bench::make_pdf;

constexpr std::size_t document_size = 32 * 1024 * 1024;

// The payload text as the web view hands it over, with simdjson's padding room.
std::string padded_copy(std::string const& text)
{
    std::string copy;
    copy.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    copy = text;
    return copy;
}

void BM_commit_save_32MiB(benchmark::State& state)
{
    Harness harness;
    Folder folder;
    auto const document = make_pdf(document_size);
    auto const base64 = codec::encode_base64(document);
    auto const target = folder.path / "report.pdf";
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(target);
        auto [id, generation] = harness.begin();
        harness.dialogs->script_save(framework::DialogEntry { target });
        auto selection = harness.invoke("native_select_save_target",
            { { "operationId", id }, { "generation", generation }, { "filename", "report.pdf" }, { "kind", "pdf" } });
        Json request { { "operationId", id }, { "generation", generation }, { "ticket", selection["ticket"] },
            { "contentBase64", base64 } };
        bench::timed_call(state, *harness.app, "native_commit_save", padded_copy(request.dump()));
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document_size));
}
BENCHMARK(BM_commit_save_32MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The floor: strict decode into a warm buffer, one write, fsync, rename, fsync of
// the folder, read-back into a warm buffer, one SHA-256, one after the other.
void BM_floor_32MiB(benchmark::State& state)
{
    Folder folder;
    auto const document = make_pdf(document_size);
    auto const base64 = codec::encode_base64(document);
    std::vector<std::uint8_t> decoded(codec::base64_decode_capacity(base64.size()));
    std::vector<std::uint8_t> read_back(document_size + 1);
    int const folder_fd = ::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY);
    for (auto _ : state) {
        state.PauseTiming();
        ::unlinkat(folder_fd, "floor.pdf", 0);
        state.ResumeTiming();

        auto size = codec::decode_base64_strict(base64, decoded.data());
        int fd = ::openat(folder_fd, ".tmpFLOOR", O_RDWR | O_CREAT | O_EXCL, 0600);
        if (::write(fd, decoded.data(), *size) != static_cast<ssize_t>(*size))
            state.SkipWithError("write");
        ::fsync(fd);
        ::renameat2(folder_fd, ".tmpFLOOR", folder_fd, "floor.pdf", RENAME_NOREPLACE);
        ::fsync(folder_fd);
        ::lseek(fd, 0, SEEK_SET);
        benchmark::DoNotOptimize(::read(fd, read_back.data(), read_back.size()));
        ::close(fd);
        auto digest = codec::sha256(std::span(decoded.data(), *size));
        benchmark::DoNotOptimize(digest);
    }
    ::close(folder_fd);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document_size));
}
BENCHMARK(BM_floor_32MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

struct ImageBatch {
    ImageBatch()
    {
        std::vector<std::uint8_t> bytes(5 * 1024 * 1024, 0x5a);
        bytes[0] = 0xFF;
        bytes[1] = 0xD8;
        bytes[2] = 0xFF;
        for (int i = 0; i < 20; ++i) {
            auto path = folder.path / ("page" + std::to_string(i) + ".jpg");
            std::ofstream(path, std::ios::binary).write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            entries.emplace_back(path);
        }
    }
    Folder folder;
    std::vector<framework::DialogEntry> entries;
};

void BM_pick_20_images_of_5MiB(benchmark::State& state)
{
    Harness harness;
    ImageBatch batch;
    for (auto _ : state) {
        state.PauseTiming();
        auto [id, generation] = harness.begin();
        harness.dialogs->script_open(batch.entries);
        state.ResumeTiming();

        auto selection = harness.invoke("native_pick_images", { { "operationId", id }, { "generation", generation } });
        benchmark::DoNotOptimize(selection);

        state.PauseTiming();
        harness.invoke("native_cancel_file_operation", { { "operationId", id }, { "generation", generation } });
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 20 * 5 * 1024 * 1024));
}
BENCHMARK(BM_pick_20_images_of_5MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_read_20_images_of_5MiB(benchmark::State& state)
{
    Harness harness;
    ImageBatch batch;
    for (auto _ : state) {
        state.PauseTiming();
        auto [id, generation] = harness.begin();
        harness.dialogs->script_open(batch.entries);
        auto selection = harness.invoke("native_pick_images", { { "operationId", id }, { "generation", generation } });
        state.ResumeTiming();

        for (auto const& file : selection["files"]) {
            auto answer = harness.app->invoke("native_read_selected_image",
                Json { { "operationId", id }, { "generation", generation }, { "ticket", file["ticket"] } }.dump());
            benchmark::DoNotOptimize(answer);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 20 * 5 * 1024 * 1024));
}
BENCHMARK(BM_read_20_images_of_5MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
