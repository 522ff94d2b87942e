// The file broker's heavy paths, end to end through the command interface:
// committing a 32 MiB PDF (the payload as the shell delivers it in, receipt out)
// beside the floor of its unavoidable steps measured in the same run, and picking and reading 20
// images of 5 MiB.

#include "apps/teacher/dispatcher.hpp"
#include "bench/bench_documents.hpp"
#include "bench/save_floor.hpp"
#include "codec/base64.hpp"
#include "core/native_files/native_files.hpp"
#include "core/native_mobile_wait/uuid.hpp"
#include "framework/app.hpp"
#include "framework/dialog.hpp"
#include "framework/testing/scripted_dialog.hpp"
#include "framework/testing/test_app.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using Json = nlohmann::json;
using framework::testing::ScriptedDialogService;
using framework::testing::TestApp;

// A temporary directory that lives as long as the object. Its destructor deletes the directory
// with everything in it, so files a benchmark writes there need no clean-up of their own.
struct Folder {
    Folder()
    {
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // string; after the call it holds the real directory name.
        std::string pattern = (std::filesystem::temp_directory_path() / "quill-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        // Resolves symbolic links, so the paths handed to the broker are real ones even where the
        // temporary directory is itself a link.
        path = std::filesystem::canonical(pattern);
    }
    ~Folder() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

// An application with the file broker and a scripted dialog service behind the real dispatcher. A
// benchmark queues the dialog's answer through dialogs, then invokes the command that opens the
// dialog.
struct Harness {
    Harness()
    {
        framework::AppBuilder builder;
        builder.manage<core::files::NativeFileBroker>();
        builder.manage<framework::DialogServiceHandle>(dialogs);
        builder.invoke_handler(&teacher::invoke_dispatcher);
        app = std::make_unique<TestApp>(std::move(builder), framework::AppContext {});
    }

    // For commands that answer with JSON. Any other outcome prints the error, or "bytes" when the
    // answer carries no error text, and aborts the run, so callers can use the result unchecked.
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

    // Opens an operation under a fresh UUID and returns that id with the generation from the
    // receipt; the later commands of the operation send both.
    std::pair<std::string, std::string> begin()
    {
        auto id = core::mobile_wait::draw_v4_uuid_text();
        auto receipt = invoke("native_begin_file_operation", { { "operationId", id } });
        return { id, receipt["generation"] };
    }

    // Declared before app because members are destroyed in reverse: the application goes first,
    // while this handle still holds the service. The constructor body also needs it already made.
    std::shared_ptr<ScriptedDialogService> dialogs = std::make_shared<ScriptedDialogService>();
    std::unique_ptr<TestApp> app;
};

using bench::make_pdf;

constexpr std::size_t mebibyte = 1024 * 1024;

void BM_commit_save(benchmark::State& state)
{
    // The benchmark's argument is in MiB: 32 gives 33,554,432 bytes.
    std::size_t const document_size = static_cast<std::size_t>(state.range(0)) * mebibyte;
    Harness harness;
    Folder folder;
    auto const document = make_pdf(document_size);
    auto const base64 = codec::encode_base64(document);
    auto const target = folder.path / "report.pdf";
    // A new operation with its target selected, and the commit's payload.
    auto const prepare = [&] {
        // Removing the previous round's file makes every save create its target anew; otherwise
        // the later rounds would meet an existing file.
        std::filesystem::remove(target);
        auto [id, generation] = harness.begin();
        // The scripted answer has to be in place before native_select_save_target is invoked,
        // since that command takes its target from the dialog service.
        harness.dialogs->script_save(framework::DialogEntry { target });
        auto selection = harness.invoke("native_select_save_target",
            { { "operationId", id }, { "generation", generation }, { "filename", "report.pdf" }, { "kind", "pdf" } });
        // The ticket from the selection ties the commit to the chosen target, so a payload belongs
        // to one operation and a new one is prepared for each round.
        return bench::delivered_commit(id, generation, selection["ticket"].get<std::string>(), base64);
    };
    // One save first maps the broker's buffers, as the floor's are before it is timed.
    harness.app->invoke_async("native_commit_save", prepare()).get();
    for (auto _ : state) {
        state.PauseTiming();
        auto payload = prepare();
        state.ResumeTiming();

        // The get waits for the answer, so the timed span covers the whole save, and the move
        // hands over the large payload without copying it inside that span.
        auto answer = harness.app->invoke_async("native_commit_save", std::move(payload)).get();
        benchmark::DoNotOptimize(answer);

        state.PauseTiming();
        if (!framework::testing::json_of(answer))
            state.SkipWithError("commit failed");
        state.ResumeTiming();
    }
    // Counts the document's bytes, not the longer Base64 payload; measure_save does the same,
    // which keeps the rates comparable.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document_size));
}
// Wall-clock time is used because the calling thread mostly waits in get, and its own CPU time
// would miss work done on other threads.
BENCHMARK(BM_commit_save)->ArgName("MiB")->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// Saves the payload the command gets, as `Saver` writes it, once per iteration.
template <class Saver>
void measure_save(benchmark::State& state, char const* name)
{
    std::size_t const document_size = static_cast<std::size_t>(state.range(0)) * mebibyte;
    Folder folder;
    // A Saver is constructed from the folder and offers save(payload, name), with a result that
    // tests false on failure. It is made once, outside the loop, so whatever buffers it holds
    // carry over between rounds.
    Saver saver(folder.path);
    auto const base64 = codec::encode_base64(make_pdf(document_size));
    // No broker takes part here, so no operation is begun; the ids and the generation "1" just
    // give the payload the same form as a real commit.
    auto const operation_id = core::mobile_wait::draw_v4_uuid_text();
    auto const ticket = core::mobile_wait::draw_v4_uuid_text();
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(folder.path / name);
        auto payload = bench::delivered_commit(operation_id, "1", ticket, base64);
        state.ResumeTiming();
        if (!saver.save(std::move(payload), name))
            state.SkipWithError("save failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document_size));
}

// The floor: the save's unavoidable steps, fed the same payload as the command.
void BM_save_floor(benchmark::State& state) { measure_save<bench::SaveFloor>(state, "floor.pdf"); }
BENCHMARK(BM_save_floor)->ArgName("MiB")->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// For comparison: the save as a plain web-view host writes it.
void BM_peer_save(benchmark::State& state) { measure_save<bench::PeerSave>(state, "peer.pdf"); }
BENCHMARK(BM_peer_save)->ArgName("MiB")->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// Twenty files of 5 MiB and the dialog entries that name them, written once per benchmark run and
// deleted with the folder.
struct ImageBatch {
    ImageBatch()
    {
        std::vector<std::uint8_t> bytes(5 * 1024 * 1024, 0x5a);
        // FF D8 FF is how a JPEG stream begins, so the files look like images from their first
        // bytes; the rest is filler.
        bytes[0] = 0xFF;
        bytes[1] = 0xD8;
        bytes[2] = 0xFF;
        for (int i = 0; i < 20; ++i) {
            auto path = folder.path / ("page" + std::to_string(i) + ".jpg");
            // The stream is a temporary, closed at the end of this statement, so the file is
            // complete on disk before its entry is added.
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

        // The timed span is the pick alone, with the parsing of its JSON answer; beginning and
        // cancelling the operation fall outside it.
        auto selection = harness.invoke("native_pick_images", { { "operationId", id }, { "generation", generation } });
        benchmark::DoNotOptimize(selection);

        state.PauseTiming();
        // Ends the operation with its selection, so a round leaves nothing picked behind for the
        // next one.
        harness.invoke("native_cancel_file_operation", { { "operationId", id }, { "generation", generation } });
        state.ResumeTiming();
    }
    // A round counts 20 × 5 MiB = 104,857,600 bytes. The product starts from the 64-bit iteration
    // count, so it is computed in 64 bits throughout.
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
        // The pick is set-up here and stays untimed; it yields the tickets that the timed loop
        // below reads one by one.
        auto selection = harness.invoke("native_pick_images", { { "operationId", id }, { "generation", generation } });
        state.ResumeTiming();

        for (auto const& file : selection["files"]) {
            // Goes to the application directly, because Harness::invoke would abort on an answer
            // that is not JSON, such as image bytes.
            auto answer = harness.app->invoke("native_read_selected_image",
                Json { { "operationId", id }, { "generation", generation }, { "ticket", file["ticket"] } }.dump());
            benchmark::DoNotOptimize(answer);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 20 * 5 * 1024 * 1024));
}
BENCHMARK(BM_read_20_images_of_5MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
