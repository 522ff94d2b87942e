// The road from the page to the disk, end to end under a display: from the page of
// the program's real window (its save window answered at once, always with one path),
// 1,000 inline calls in a row and saves of 1, 8 and 32 MiB PDFs back to back; as the
// first thing a fresh window does, one 44.7 MB body with small calls sent while it
// comes in; and one 32 MiB save, the first of a fresh window left idle a while after
// its load. Beside them, in the same run, the same probes through a bare WebKitGTK
// host answering a fixed JSON (the floor of the web view's road, reading the first
// body under the system's page policy, as the window's body reads it, and the saves'
// bodies into huge pages, the faster back to back; the first save into small and
// into huge pages, the faster taken) and the save's own floor, for the
// first save in a fresh process too. Each host runs in a fresh process of this
// program, the first body and the first save in several per round, so that their
// figures are the ones a user meets; the figures are medians.
//
//   xvfb-run -a dbus-run-session -- build/rel/bench/bench_window [rounds]

#include "apps/teacher/run.hpp"
#include "bench/bench_documents.hpp"
#include "bench/save_floor.hpp"
#include "bench/webview_floor_host.hpp"
#include "bench/window_probe.hpp"
#include "codec/base64.hpp"
#include "framework/dialog.hpp"
#include "framework/gtk/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Json = nlohmann::json;

constexpr int inline_calls = 1000;
constexpr int inline_batches = 5;
// The largest document text a command takes, sent while small calls wait.
constexpr std::size_t large_body_characters = 44'739'244;
// Fresh processes per round and host that each send the large body once.
constexpr int body_processes = 4;
// How long memory given back by the process before is left to settle before a body
// process starts, as it has when a window is opened after a pause: huge pages freed
// moments ago are still at hand and cheap, while the system (here a virtual
// machine's host, after about 2 s) takes back the ones left free longer.
constexpr auto body_settle = std::chrono::seconds(3);
// Fresh processes per round and host that each make one save of this size, the
// first after standing idle for `body_settle` since the load.
constexpr int first_save_processes = 2;
constexpr int first_save_mib = 32;
// Sizes in MiB and how many saves of each one round makes.
std::vector<std::pair<int, int>> const save_series { { 1, 20 }, { 8, 10 }, { 32, 8 } };

std::filesystem::path make_folder(char const* stem)
{
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        std::abort();
    return pattern;
}

std::uint64_t status_kib(char const* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field))
            return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10);
    return 0;
}

void call_in_page(WebKitWebView* view, std::string const& body, std::function<void(Json)> done)
{
    auto* boxed = new std::function<void(Json)>(std::move(done));
    webkit_web_view_call_async_javascript_function(view, body.c_str(), static_cast<gssize>(body.size()), nullptr,
        nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(Json)>> done(static_cast<std::function<void(Json)>*>(data));
            GError* error = nullptr;
            auto* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!value) {
                std::fprintf(stderr, "the probe failed: %s\n", error ? error->message : "?");
                std::exit(3);
            }
            char* text = jsc_value_to_json(value, 0);
            Json parsed = Json::parse(text ? text : "null");
            g_free(text);
            g_object_unref(value);
            (*done)(std::move(parsed));
        },
        boxed);
}

// The saves, with the peak memory above the idle process measured around them.
void run_saves(WebKitWebView* view, Json inline_means, std::function<void(Json)> done)
{
    std::ofstream("/proc/self/clear_refs") << "5";
    auto const idle = status_kib("VmRSS:");
    Json series = Json::array();
    for (auto [mib, count] : save_series)
        series.push_back({ mib, count });
    call_in_page(view, bench::saves_probe(series.dump()),
        [idle, inline_means = std::move(inline_means), done = std::move(done)](Json saves) mutable {
            auto const peak = status_kib("VmHWM:");
            done(Json { { "inline", inline_means }, { "saves", saves },
                { "peak_above_idle_kib", peak > idle ? peak - idle : 0 } });
        });
}

// What a host process runs in its loaded page, given the inline command to call.
using Probes = void (*)(WebKitWebView* view, std::string const& inline_command, std::function<void(Json)> done);

// The inline calls, then the saves.
void inline_calls_and_saves(WebKitWebView* view, std::string const& inline_command, std::function<void(Json)> done)
{
    call_in_page(view, bench::inline_calls_probe(inline_command, inline_calls, inline_batches),
        [view, done = std::move(done)](Json inline_means) mutable {
            run_saves(view, std::move(inline_means), std::move(done));
        });
}

// The large body with small calls beside it, before the process has read any.
void first_large_body(WebKitWebView* view, std::string const& inline_command, std::function<void(Json)> done)
{
    call_in_page(view, bench::body_with_waits_probe(inline_command, large_body_characters), std::move(done));
}

// One save after the page has stood idle since its load, as a user's first save
// comes; answers its milliseconds under "save".
void first_save(WebKitWebView* view, std::string const&, std::function<void(Json)> done)
{
    auto const pause = std::chrono::duration_cast<std::chrono::milliseconds>(body_settle).count();
    call_in_page(view,
        "await new Promise((resolve) => setTimeout(resolve, " + std::to_string(pause) + "));"
            + bench::saves_probe(Json::array({ Json::array({ first_save_mib, 1 }) }).dump()),
        [done = std::move(done)](Json saves) { done(Json { { "save", saves[std::to_string(first_save_mib)][0] } }); });
}

void write_figures(char const* out, Json const& figures) { std::ofstream(out) << figures.dump(); }

// Answers every save window with one path, removing the file that the last save
// left there: each save then writes into page cache that the last one freed, as
// the floor's saves do, not into memory the system has not used for a while.
class SameTargetDialog final : public framework::DialogService {
public:
    explicit SameTargetDialog(std::filesystem::path target)
        : m_target(std::move(target))
    {
    }

protected:
    void show_save_impl(std::shared_ptr<framework::Window const>, framework::SaveDialogRequest,
        framework::SaveDialogSender answer) override
    {
        std::filesystem::remove(m_target);
        (void)std::move(answer).send(framework::DialogEntry { m_target });
    }
    void show_open_impl(std::shared_ptr<framework::Window const>, framework::OpenDialogRequest, framework::OpenDialogSender) override { }

private:
    std::filesystem::path m_target;
};

int run_program_window(Probes probes, char const* out)
{
    auto const folder = make_folder("quill-bench-window");
    setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (folder / "cache").c_str(), 1);
    gtk_init(nullptr, nullptr);
    auto dialogs = std::make_shared<SameTargetDialog>(folder / "save.pdf");
    auto builder = teacher::make_app_builder(dialogs);
    auto app = builder.build(teacher::build_context_on_thread(), framework::gtk::make_main_thread());
    if (!app)
        return 2;
    bool started = false;
    framework::gtk::run(**app, { [&](framework::gtk::GtkShell& shell) {
        if (std::exchange(started, true))
            return;
        probes(shell.web_view(), "native_file_capabilities", [&shell, out](Json figures) {
            write_figures(out, figures);
            shell.close();
        });
    } });
    app->reset();
    std::filesystem::remove_all(folder);
    return 0;
}

int run_floor_host(Probes probes, bench::LargeBodyPages pages, char const* out)
{
    auto const folder = make_folder("quill-bench-bare");
    setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (folder / "cache").c_str(), 1);
    gtk_init(nullptr, nullptr);
    bench::run_webview_floor_host(pages, [probes, out](WebKitWebView* view) {
        probes(view, "bench_inline", [view, out](Json figures) {
            write_figures(out, figures);
            gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(view)));
        });
    });
    std::filesystem::remove_all(folder);
    return 0;
}

// Runs this program in `mode` in a fresh process and reads its figures.
Json run_child(std::string const& mode)
{
    auto const out = std::filesystem::temp_directory_path() / ("quill-bench-figures-" + std::to_string(getpid()));
    pid_t const child = fork();
    if (child == 0) {
        execl("/proc/self/exe", "bench_window", mode.c_str(), out.c_str(), nullptr);
        std::_Exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the %s host failed (status %d)\n", mode.c_str(), status);
        std::exit(1);
    }
    std::ifstream in(out);
    Json figures = Json::parse(in);
    std::filesystem::remove(out);
    return figures;
}

double median(std::vector<double> values)
{
    std::ranges::sort(values);
    return values.empty() ? 0 : values[values.size() / 2];
}

// The commit the page sends with `base64`, as the shell delivers it.
framework::JsonPayload floor_payload(std::string const& base64)
{
    std::string const id = "00000000-0000-4000-8000-000000000000";
    return bench::delivered_commit(id, "1", id, base64);
}

std::string pdf_base64(int mib) { return codec::encode_base64(bench::make_pdf(static_cast<std::size_t>(mib) << 20)); }

// One floor save in milliseconds, replacing the file the last one left, as the
// window's saves do.
double timed_floor_save(bench::SaveFloor& floor, std::filesystem::path const& folder, framework::JsonPayload payload)
{
    std::filesystem::remove(folder / "floor.pdf");
    auto const start = std::chrono::steady_clock::now();
    if (!floor.save(std::move(payload), "floor.pdf"))
        std::abort();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The save floor of each size, measured here with the payload the page sends.
std::map<int, double> save_floors(int runs)
{
    auto const folder = make_folder("quill-bench-floor");
    bench::SaveFloor floor(folder);
    std::map<int, double> floors;
    for (auto [mib, count] : save_series) {
        auto const base64 = pdf_base64(mib);
        std::vector<double> times;
        for (int i = 0; i < std::max(count, runs); ++i)
            times.push_back(timed_floor_save(floor, folder, floor_payload(base64)));
        floors[mib] = median(times);
    }
    std::filesystem::remove_all(folder);
    return floors;
}

// The floor's first save in a fresh process, after the same idle pause as the
// window's: the payload is delivered and the floor made before it.
int run_floor_first_save(char const* out)
{
    auto const folder = make_folder("quill-bench-floor");
    double time = 0;
    {
        bench::SaveFloor floor(folder);
        auto payload = floor_payload(pdf_base64(first_save_mib));
        std::this_thread::sleep_for(body_settle);
        time = timed_floor_save(floor, folder, std::move(payload));
    }
    std::filesystem::remove_all(folder);
    write_figures(out, Json { { "save", time } });
    return 0;
}

// Runs each mode once, each in a fresh process after `settle`, starting with the
// one `turn` names, so that over the turns each goes first as often; hands each
// mode's index and figures to `take`.
void each_in_fresh_process(std::vector<char const*> const& modes, int turn, std::chrono::seconds settle,
    std::function<void(std::size_t, Json)> const& take)
{
    for (std::size_t i = 0; i < modes.size(); ++i) {
        auto const which = (i + static_cast<std::size_t>(turn)) % modes.size();
        ::sync();
        std::this_thread::sleep_for(settle);
        take(which, run_child(modes[which]));
    }
}

struct Collected {
    std::vector<double> inline_ms;
    std::vector<double> body_ms;
    std::vector<double> waits_ms;
    std::map<int, std::vector<double>> saves_ms;
    std::vector<double> peak_mib;

    void add(Json const& figures)
    {
        for (auto const& mean : figures["inline"])
            inline_ms.push_back(mean.get<double>());
        for (auto const& [mib, times] : figures["saves"].items())
            for (auto const& time : times)
                saves_ms[std::stoi(mib)].push_back(time.get<double>());
        peak_mib.push_back(figures["peak_above_idle_kib"].get<double>() / 1024);
    }
    void add_body(Json const& figures)
    {
        body_ms.push_back(figures["body"].get<double>());
        waits_ms.push_back(figures["longest"].get<double>());
    }
};

char const* verdict(bool met) { return met ? "met" : "MISSED"; }

int orchestrate(int rounds)
{
    // Each measurement starts with the earlier ones' writes on the disk, so that no
    // flush waits for another's data.
    Collected program, bare;
    std::map<int, std::vector<double>> floor_runs;
    // The first saves: the window, the bare host on small and on huge pages, the floor.
    std::vector<char const*> const first_save_modes { "--program-first-save", "--bare-first-save-small",
        "--bare-first-save-huge", "--floor-first-save" };
    std::vector<std::vector<double>> first_saves(first_save_modes.size());
    for (int round = 0; round < rounds; ++round) {
        ::sync();
        for (auto [mib, time] : save_floors(10))
            floor_runs[mib].push_back(time);
        ::sync();
        bare.add(run_child("--bare-host"));
        ::sync();
        program.add(run_child("--program-window"));
        for (int i = 0; i < body_processes; ++i)
            each_in_fresh_process({ "--bare-body", "--program-body" }, i, body_settle,
                [&](std::size_t which, Json figures) { (which == 0 ? bare : program).add_body(figures); });
        // Their pause is after the load, in the process.
        for (int i = 0; i < first_save_processes; ++i)
            each_in_fresh_process(first_save_modes, round * first_save_processes + i, std::chrono::seconds(0),
                [&](std::size_t which, Json figures) { first_saves[which].push_back(figures["save"].get<double>()); });
    }
    std::map<int, double> floors;
    for (auto const& [mib, times] : floor_runs)
        floors[mib] = median(times);

    double const inline_program = median(program.inline_ms);
    double const inline_bare = median(bare.inline_ms);
    std::printf("%d round(s); medians\n\n", rounds);
    std::printf("inline call round trip: window %.3f ms, bare host %.3f ms: %.2fx (target <= 1.3x: %s)\n\n",
        inline_program, inline_bare, inline_program / inline_bare, verdict(inline_program <= 1.3 * inline_bare));
    double const body_program = median(program.body_ms);
    double const body_bare = median(bare.body_ms);
    std::printf("first %.1f MB body of a fresh process (%zu each): window %.1f ms, bare host %.1f ms: %.2fx "
                "(target <= 1.1x: %s)\n",
        static_cast<double>(large_body_characters) / 1e6, program.body_ms.size(), body_program, body_bare,
        body_program / body_bare, verdict(body_program <= 1.1 * body_bare));
    double const wait_program = median(program.waits_ms);
    double const wait_bare = median(bare.waits_ms);
    std::printf("longest wait of a small call during it: window %.1f ms, bare host %.1f ms: %.2fx "
                "(target <= 1.1x: %s)\n\n",
        wait_program, wait_bare, wait_program / wait_bare, verdict(wait_program <= 1.1 * wait_bare));
    double const first_program = median(first_saves[0]);
    double const first_small = median(first_saves[1]);
    double const first_huge = median(first_saves[2]);
    double const first_floor = median(first_saves[3]);
    double const first_road = std::min(first_small, first_huge);
    std::printf("first %d MiB save of a fresh process, %lld s after its load (%zu each): window %.1f ms, bare host "
                "%.1f ms (small pages %.1f, huge %.1f: %s taken) + floor %.1f ms: %.2fx\n\n",
        first_save_mib, static_cast<long long>(body_settle.count()), first_saves[0].size(), first_program, first_road,
        first_small, first_huge, first_small <= first_huge ? "small" : "huge", first_floor,
        first_program / (first_road + first_floor));
    std::printf("saves back to back in one process (");
    for (auto [mib, count] : save_series)
        std::printf("%s%d of %d MiB", mib == save_series.front().first ? "" : ", ", count, mib);
    std::printf(" in a row):\n");
    std::printf("%-8s %12s %12s %12s %14s\n", "save", "window ms", "bare ms", "floor ms", "window/(b+f)");
    for (auto [mib, count] : save_series) {
        double const window = median(program.saves_ms[mib]);
        double const road = median(bare.saves_ms[mib]);
        double const ratio = window / (road + floors.at(mib));
        std::printf("%3d MiB  %12.1f %12.1f %12.1f %13.2fx%s\n", mib, window, road, floors.at(mib), ratio,
            mib == 32 ? (ratio <= 1.2 ? "  (target <= 1.2x: met)" : "  (target <= 1.2x: MISSED)") : "");
    }
    // The web view keeps copies of a body of its own; what the program adds is its
    // peak beyond the bare host's.
    double const payload_mib = 4.0 * ((32 << 20) / 3 + 1) / (1 << 20);
    double const peak = median(program.peak_mib);
    double const bare_peak = median(bare.peak_mib);
    std::printf("\npeak above idle over the saves: window %.1f MiB, bare host %.1f MiB; the program's own %.1f MiB is "
                "%.2fx the %.1f MiB payload (target <= 2x: %s)\n",
        peak, bare_peak, peak - bare_peak, (peak - bare_peak) / payload_mib, payload_mib,
        verdict(peak - bare_peak <= 2 * payload_mib));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string const mode = argc > 1 ? argv[1] : "";
    if (argc > 2) {
        if (mode == "--program-window")
            return run_program_window(inline_calls_and_saves, argv[2]);
        if (mode == "--bare-host")
            return run_floor_host(inline_calls_and_saves, bench::LargeBodyPages::huge, argv[2]);
        if (mode == "--program-body")
            return run_program_window(first_large_body, argv[2]);
        if (mode == "--bare-body")
            return run_floor_host(first_large_body, bench::LargeBodyPages::system_default, argv[2]);
        if (mode == "--program-first-save")
            return run_program_window(first_save, argv[2]);
        if (mode == "--bare-first-save-small")
            return run_floor_host(first_save, bench::LargeBodyPages::small, argv[2]);
        if (mode == "--bare-first-save-huge")
            return run_floor_host(first_save, bench::LargeBodyPages::huge, argv[2]);
        if (mode == "--floor-first-save")
            return run_floor_first_save(argv[2]);
    }
    return orchestrate(argc > 1 ? std::max(1, std::atoi(argv[1])) : 2);
}
