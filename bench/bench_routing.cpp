// One inline command through the full routing: payload parse, dispatch and the
// answer written, delivered on the calling thread as the web view delivers calls.
#include "apps/teacher/context_builder.hpp"
#include "apps/teacher/run.hpp"
#include "assets/embedded_assets.hpp"
#include "framework/testing/scripted_dialog.hpp"
#include "framework/testing/test_app.hpp"

#include <benchmark/benchmark.h>

namespace {

// Measures what routing one command costs in an app made by the program's own builder, with a
// scripted dialog service and a test main thread in place of real ones. Routed is built once per
// run, before the timed loop; each iteration then sends the same fixed payload from the "main"
// webview and takes the answer in a resolver callback.
struct Routed {
    Routed()
    {
        auto built = teacher::make_app_builder(std::make_shared<framework::testing::ScriptedDialogService>()).build(
            teacher::build_app_context(teacher::embedded_asset_table()),
            std::make_shared<framework::testing::TestMainThread>());
        app = std::move(*built);
        window = std::make_shared<framework::testing::TestWindow>("main");
    }
    std::unique_ptr<framework::App> app;
    std::shared_ptr<framework::testing::TestWindow> window;
};

void route(benchmark::State& state, char const* command, char const* json)
{
    Routed routed;
    std::size_t answered = 0;
    for (auto _ : state) {
        routed.app->invoke(framework::Webview { "main", routed.window, "quillarium://localhost/index.html" }, command,
            framework::JsonPayload { json }, {}, framework::Resolver([&](framework::Answer answer) {
                // Adds the size of the answer's type, not the length of its text, so the sum stays
                // cheap.
                answered += std::visit([](auto const& a) { return sizeof(a); }, answer);
                benchmark::DoNotOptimize(answer);
            }));
    }
    benchmark::DoNotOptimize(answered);
}

} // namespace

BENCHMARK_CAPTURE(route, file_capabilities, "native_file_capabilities", "{}");
// No operation was begun in this app, so the cancel finds nothing to stop.
BENCHMARK_CAPTURE(route, cancel_unknown_operation, "native_cancel_file_operation",
    R"({"operationId":"3f0c5a54-2b7e-4d8e-9a63-2f1f5f1b8c11","generation":"1"})");
