/*
 * Runs the teacher program in a real GTK window and checks it from the page's side and from the
 * file system. Scripts run in the loaded page, their results come back as JSON text through the
 * shell's callbacks, and the window is closed from such a callback or a timer, which lets the
 * blocking run call return to the test. File windows are scripted and a loopback server stands in
 * for remote hosts. The tests share one scratch folder, named in the environment before GTK
 * starts. Closing with calls still waiting is tested in a process of its own, because that run
 * ends in an exit.
 */
#include "apps/teacher/app_config.hpp"
#include "apps/teacher/permissions.hpp"
#include "apps/teacher/run.hpp"
#include "framework/gtk/gtk_shell.hpp"
#include "framework/ipc_protocol.hpp"
#include "framework/testing/scripted_dialog.hpp"
#include "loopback_server.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// The name is the key of the answer, so two probes with one name would overwrite each other. The
// body may use await and hands its result back with return.
struct Probe {
    std::string name;
    std::string body; // a function body run in the page
};

// The process id keeps runs side by side apart. A child started with exec works the path out again
// and gets a folder of its own.
std::filesystem::path const home = std::filesystem::temp_directory_path() / ("quill-window-" + std::to_string(getpid()));

// Builds the real program with its folders under `home` and scripted file windows,
// for a window run that a guard ends after 90 s. Nothing when the build fails.
std::unique_ptr<framework::App> build_program(std::shared_ptr<framework::testing::ScriptedDialogService> dialogs)
{
    // Both variables have to be set before GTK starts, since GLib remembers the user folders once
    // it has looked them up.
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    gtk_init(nullptr, nullptr);
    auto builder = teacher::make_app_builder(std::move(dialogs));
    auto app = builder.build(teacher::build_context_on_thread(), framework::gtk::make_main_thread());
    if (!app) {
        ADD_FAILURE() << app.error();
        return nullptr;
    }
    // The time counts from here, not from the page's load. The callback has no captures, because
    // GLib takes a plain function pointer, and it uses ADD_FAILURE because a fatal assertion needs
    // a function returning void.
    g_timeout_add_seconds(
        90, [](gpointer) -> gboolean {
            ADD_FAILURE() << "the page did not answer in time";
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        nullptr);
    return std::move(*app);
}

// Runs the real program's window, runs each probe in the loaded page in turn and
// collects the answers, then closes the window. The file windows are scripted.
class WindowRun {
public:
    // The whole run happens in the constructor, so the public fields are final once it returns. If
    // the program cannot be built they stay empty or 0, and the checks on them fail.
    WindowRun(std::vector<Probe> probes, std::shared_ptr<framework::testing::ScriptedDialogService> dialogs)
        : m_probes(std::move(probes))
    {
        // Capturing this is sound because run returns only after the window has closed, while the
        // object is still under construction here.
        if (auto app = build_program(std::move(dialogs)))
            framework::gtk::run(*app, { [this](framework::gtk::GtkShell& shell) { on_loaded(shell); } });
    }

    // Values are JSON text, so a string keeps its quotes: v is stored as "v" with them. A script
    // that failed is stored with "threw: " in front. Looking up a name that never ran gives an
    // empty text.
    std::map<std::string, std::string> answers;
    int width = 0, height = 0, shrunk_width = 0, shrunk_height = 0;
    std::string title;

private:
    void on_loaded(framework::gtk::GtkShell& shell)
    {
        // The shell reports later loads too. Without this check a reload would start a second
        // chain of probes next to the first.
        if (m_started)
            return;
        m_started = true;
        title = gtk_window_get_title(shell.window());
        gtk_window_get_size(shell.window(), &width, &height);
        next(shell, 0);
    }

    // Runs one probe and calls itself from the callback with the next index, so probes never
    // overlap and keep the order of the list. An index equal to the number of probes ends the run.
    void next(framework::gtk::GtkShell& shell, std::size_t index)
    {
        if (index == m_probes.size()) {
            // Ask for less than the minimum size and read back what the window allows.
            gtk_window_resize(shell.window(), 300, 200);
            // The resize is carried out later by the window system, so the size is read after half
            // a second. The callback gets a single pointer, hence the pair on the heap, which it
            // deletes itself.
            g_timeout_add(
                500, [](gpointer data) -> gboolean {
                    auto* self = static_cast<std::pair<WindowRun*, framework::gtk::GtkShell*>*>(data);
                    // The size has to be stored before close(), which ends the run and lets the
                    // constructor return.
                    gtk_window_get_size(self->second->window(), &self->first->shrunk_width, &self->first->shrunk_height);
                    self->second->close();
                    delete self;
                    return G_SOURCE_REMOVE;
                },
                new std::pair<WindowRun*, framework::gtk::GtkShell*>(this, &shell));
            return;
        }
        // The index is captured by value because this call has returned by the time the answer
        // comes. The shell is captured by reference and stays alive until it is closed at the end
        // of the chain.
        shell.call_async(m_probes[index].body, [this, &shell, index](std::expected<std::string, std::string> result) {
            // A failed probe does not stop the run; its error becomes the answer and the later
            // probes still get their turn.
            answers[m_probes[index].name] = result ? *result : "threw: " + result.error();
            next(shell, index + 1);
        });
    }

    std::vector<Probe> m_probes;
    bool m_started = false;
};

// A call whose body, a JSON string, is `size` bytes long.
std::string body_of_size(std::size_t size)
{
    // The two quotes of the JSON string count as well: a size of 10 gives eight x and two quotes.
    // Sizes below 2 would wrap round, as the type is unsigned.
    return "window.__QUILLARIUM_HOST__.invoke('native_no_such_command', 'x'.repeat(" + std::to_string(size - 2) + "))";
}

// Settles a host call into a JSON record of how it ended.
std::string settle(std::string const& call)
{
    // The await inside the try is what turns a rejected call into an error record. A call that
    // yields 2.1.1 ends as {"ok":"2.1.1"}, and a refused one as {"error":"..."}. The text holds
    // return statements, so it must be a whole function body.
    return "try { return {ok: await " + call + "}; } catch (e) { return {error: e}; }";
}

std::filesystem::path write_png(std::filesystem::path const& path, std::size_t size)
{
    // Only the eight signature bytes are real PNG; the rest is filler. A size of 70 gives 8 + 62
    // bytes, and a size below 8 would cut the signature.
    std::string bytes = "\x89PNG\r\n\x1a\n";
    bytes.resize(size, 'p');
    // The stream is a temporary, so the file is flushed and closed before the path is handed on.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

std::string read_text(std::filesystem::path const& path)
{
    // Binary mode keeps the byte count equal to the file's size. A file that cannot be opened
    // reads as an empty text.
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), {} };
}

// Loads what the page policy allows and what it refuses, and reports which loads
// ended and which directives the page saw violated. Nothing here needs the network:
// every outside load named is one the policy refuses before any request is made.
std::string policy_probe()
{
    // The script is asked for from the service's own origin, to show that the policy refuses
    // scripts even from there.
    std::string const service = std::string(teacher::service_origin());
    // The listener is added before the first load, or early violations would be missed. The 300 ms
    // at the end leave time for the script's and the object's events. The set drops repeats and
    // the sort gives a fixed order, whatever order the events came in.
    return R"js(
const seen = new Set();
// Older engines report script-src where newer ones report script-src-elem.
document.addEventListener('securitypolicyviolation', (e) => seen.add(e.effectiveDirective.replace(/-elem$/, '')));
const load = (src) => new Promise((done) => {
  const image = new Image();
  image.onload = () => done('loaded');
  image.onerror = () => done('failed');
  image.src = src;
});
const gif = 'data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7';
const bytes = Uint8Array.from(atob(gif.split(',')[1]), (c) => c.charCodeAt(0));
const blob = URL.createObjectURL(new Blob([bytes], { type: 'image/gif' }));
const result = ['data ' + await load(gif), 'blob ' + await load(blob), 'other ' + await load('https://other.invalid/x.png')];
try { await fetch('https://other.invalid/'); result.push('fetch allowed'); } catch (e) { result.push('fetch refused'); }
const script = document.createElement('script');
script.src = ')js" + service + R"js(/x.js';
document.head.appendChild(script);
const object = document.createElement('object');
object.data = 'https://other.invalid/x.swf';
document.body.appendChild(object);
await new Promise((done) => setTimeout(done, 300));
return result.concat([...seen].sort()).join('; ');
)js";
}

} // namespace

TEST(Window, opens_the_embedded_page_under_its_policy_and_answers_calls_from_the_page)
{
    auto const files = home / "files";
    std::filesystem::create_directories(files);
    auto const report = files / "report.csv";
    auto dialogs = std::make_shared<framework::testing::ScriptedDialogService>();
    // Both file windows get their answers before the run starts, because the flows open them from
    // inside the page while this thread is busy in the main loop.
    dialogs->script_save(framework::DialogEntry { report });
    dialogs->script_open(std::vector<framework::DialogEntry> { write_png(files / "a.png", 3000), write_png(files / "b.png", 70) });

    WindowRun run({
        { "location", "return location.href;" },
        { "root", "return document.getElementById('root') !== null;" },
        { "unknown", settle("window.__QUILLARIUM_HOST__.invoke('native_no_such_command', {})") },
        { "bridge", settle("window.__QUILLARIUM_HOST__.invoke('plugin:quillarium-lan-internal|probe', {})") },
        { "version", settle("window.__QUILLARIUM_HOST__.invoke('plugin:app|version', {})") },
        { "capabilities", settle("window.__hostPanel.call('native_file_capabilities', {})") },
        { "inline_script",
            "const s = document.createElement('script'); s.textContent = 'window.__inlineRan = true;';"
            "document.head.appendChild(s); return window.__inlineRan === true;" },
        { "policy", policy_probe() },
        { "save", settle("window.__hostPanel.flow('save-csv')") },
        { "pick", settle("window.__hostPanel.flow('pick-images')") },
        // JSON text bodies of exactly the limit and of one byte more.
        { "largest_body", settle(body_of_size(framework::max_request_body_bytes)) },
        { "oversized_body", settle(body_of_size(framework::max_request_body_bytes + 1)) },
    }, dialogs);
    EXPECT_EQ(run.title, "Quillarium Teacher");
    EXPECT_EQ(run.width, 1080);
    EXPECT_EQ(run.height, 700);
    // The run asked for 300 x 200, so 800 x 500 is the smallest size the window accepts.
    EXPECT_EQ(run.shrunk_width, 800);
    EXPECT_EQ(run.shrunk_height, 500);
    EXPECT_EQ(run.answers["location"], "\"quillarium://localhost/index.html\"");
    EXPECT_EQ(run.answers["root"], "true");
    // An unknown command and a forbidden one are refused with different texts: this one is looked
    // up and not found, the next is stopped by the access rules.
    EXPECT_EQ(run.answers["unknown"], R"({"error":"command native_no_such_command not found"})");
    EXPECT_EQ(run.answers["bridge"], R"({"error":"Command plugin:quillarium-lan-internal|probe not allowed by ACL"})");
    EXPECT_EQ(run.answers["version"], R"({"ok":"2.1.1"})");
    EXPECT_NE(run.answers["capabilities"].find(R"({"ok":{)"), std::string::npos) << run.answers["capabilities"];
    EXPECT_EQ(run.answers["inline_script"], "false") << "the policy blocks inline scripts";
    // The first four parts follow the order of the loads. The directives after them are sorted:
    // the fetch breaks connect-src, the outside image img-src, the object object-src and the
    // service script script-src.
    EXPECT_EQ(run.answers["policy"],
        R"("data loaded; blob loaded; other failed; fetch refused; connect-src; img-src; object-src; script-src")")
        << "data and blob images load; other hosts, service scripts and objects do not";

    EXPECT_NE(run.answers["save"].find(R"("status":"saved")"), std::string::npos) << run.answers["save"];
    auto const saved = read_text(report);
    EXPECT_TRUE(saved.starts_with("\xEF\xBB\xBF")) << "the report is UTF-8 with its byte order mark";
    // The reported length covers the whole file, including the three bytes of the byte order mark.
    EXPECT_NE(run.answers["save"].find(R"("byteLength":)" + std::to_string(saved.size())), std::string::npos);
    EXPECT_EQ(run.answers["pick"], R"({"ok":{"status":"selected","byteLengths":[3000,70]}})");
    // A body of exactly the limit passes the size check and fails only at the command's name. One
    // byte more is refused for its size. The probes follow the constant, but the number in the
    // second text is written out and must be changed along with the limit.
    EXPECT_EQ(run.answers["largest_body"], R"({"error":"command native_no_such_command not found"})");
    EXPECT_EQ(run.answers["oversized_body"],
        R"({"error":"the request body is larger than the 44804780 bytes any command accepts"})");
    // The count is asserted first because the next line reads an element. The two windows are the
    // one for saving and the one for picking images.
    ASSERT_EQ(dialogs->shown().size(), 2u);
    EXPECT_EQ(dialogs->shown()[0].owner_label, "main");
    std::filesystem::remove_all(home);
}

TEST(Window, a_page_the_window_is_led_to_from_elsewhere_gets_no_program_command)
{
    quill_test::LoopbackServer server([](quill_test::LoopbackServer::Request const&) {
        return quill_test::LoopbackServer::Reply { .headers = { { "Content-Type", "text/html" } },
            .body = "<!doctype html><title>elsewhere</title>" };
    });
    auto app = build_program(std::make_shared<framework::testing::ScriptedDialogService>());
    ASSERT_TRUE(app);

    // Each settled call holds its own return, so it is wrapped in an async function that is called
    // on the spot. The array then carries the page's address and both outcomes in one answer.
    std::string const probe = "const host = window.__QUILLARIUM_HOST__; return [location.href, await (async () => {"
        + settle("host.invoke('native_begin_file_operation', {operationId: '3f2b8c1e-9d4a-4e6b-8f1c-2a7d5e9b0c41'})")
        + "})(), await (async () => {" + settle("host.invoke('native_no_such_command', {})") + "})()];";
    // The first load is the program's own page, which is then led to the server; the second is the
    // foreign page, where the probe runs.
    int loads = 0;
    std::string answer;
    framework::gtk::run(*app, { [&](framework::gtk::GtkShell& shell) {
        if (++loads == 1) {
            webkit_web_view_load_uri(shell.web_view(), (server.origin() + "/elsewhere").c_str());
            return;
        }
        if (loads == 2)
            shell.call_async(probe, [&](std::expected<std::string, std::string> result) {
                answer = result ? *result : "threw: " + result.error();
                shell.close();
            });
    } });
    // Even a command that does not exist is refused by the access rules here, while the program's
    // own page is told that it was not found. The foreign page cannot tell which commands exist.
    EXPECT_EQ(answer, "[\"" + server.origin() + "/elsewhere\","
            R"({"error":"Command native_begin_file_operation not allowed by ACL"},)"
            R"({"error":"Command native_no_such_command not allowed by ACL"}])");
    std::filesystem::remove_all(home);
}

namespace {

// Gives the mode of the path itself, as symlink_status does not follow a link.
std::filesystem::perms mode_of(std::filesystem::path const& path)
{
    return std::filesystem::symlink_status(path).permissions() & std::filesystem::perms::mask;
}

} // namespace

TEST(Window, keeps_the_web_views_data_and_cache_to_the_user)
{
    using std::filesystem::perms;
    auto const data = home / "data" / "com.murvo.quillarium.teacher";
    auto const cache = home / "cache" / "com.murvo.quillarium.teacher";
    auto const outside = home / "outside";
    // What an earlier version left: folders 0755 and files 0644, and a link out.
    for (auto const& folder : { data / "localstorage", cache / "WebKitCache" / "Version 17", outside })
        std::filesystem::create_directories(folder);
    for (auto const& file : { data / "localstorage" / "quillarium_localhost_0.localstorage", data / "hsts-storage.sqlite",
             cache / "hsts-storage.sqlite", outside / "mine.txt" })
        std::ofstream(file) << "x";
    // The modes are set explicitly, since those given on creation depend on the umask of whoever
    // runs the test.
    for (auto const& path : { data, data / "localstorage", cache, cache / "WebKitCache", cache / "WebKitCache" / "Version 17", outside })
        std::filesystem::permissions(path, static_cast<perms>(0755));
    for (auto const& path : { data / "localstorage" / "quillarium_localhost_0.localstorage", data / "hsts-storage.sqlite",
             cache / "hsts-storage.sqlite", outside / "mine.txt" })
        std::filesystem::permissions(path, static_cast<perms>(0644));
    // If the program followed this link while tightening modes, the folder outside and its file
    // would change too. The last two cases expect them to stay at 0755 and 0644.
    std::filesystem::create_directory_symlink(outside, data / "outside");

    WindowRun run({ { "stored", "localStorage.setItem('k', 'v'); return localStorage.getItem('k');" } },
        std::make_shared<framework::testing::ScriptedDialogService>());
    // Storage must still work in the page once the modes have been tightened.
    EXPECT_EQ(run.answers["stored"], "\"v\"");

    struct Case {
        std::filesystem::path path;
        int mode;
    } const cases[] = {
        { data, 0700 },
        { cache, 0700 },
        { data / "localstorage", 0700 },
        { data / "localstorage" / "quillarium_localhost_0.localstorage", 0600 },
        { data / "hsts-storage.sqlite", 0600 },
        { cache / "hsts-storage.sqlite", 0600 },
        { cache / "WebKitCache", 0700 },
        { cache / "WebKitCache" / "Version 17", 0700 },
        { outside, 0755 },
        { outside / "mine.txt", 0644 },
    };
    for (auto const& c : cases)
        EXPECT_EQ(mode_of(c.path), static_cast<perms>(c.mode)) << c.path;
    std::filesystem::remove_all(home);
}

namespace {

// A credential store whose calls never come back, as a hung keyring's.
class HangingStore final : public platform::CredentialStore {
public:
    // Atomic, because the store may be called on another thread than the one whose timer reads the
    // flag.
    std::atomic<bool> entered { false };

private:
    std::expected<platform::Credential*, platform::CredentialError> read_impl(std::u16string_view) override
    {
        // hang() does not return, so the result below merely completes the function.
        hang();
        return std::unexpected(platform::CredentialError::not_found);
    }
    std::expected<void, platform::CredentialError> write_impl(
        std::u16string_view, std::u16string_view, std::span<std::uint8_t const>, platform::CredentialPersist) override
    {
        hang();
        return {};
    }
    std::expected<void, platform::CredentialError> remove_impl(std::u16string_view) override
    {
        hang();
        return {};
    }
    void hang()
    {
        // Set before the wait; afterwards would be too late for the timer that looks for it.
        entered = true;
        // A promise gives out its future once and throws on a second request, so one store serves
        // for one hanging call.
        m_never.get_future().wait();
    }
    // Never fulfilled. Destroying it would wake the waiter with a broken promise, so the store has
    // to live as long as the call should hang.
    std::promise<void> m_never;
};

// Starts the program's window, leaves one call of each kind waiting (an HTTP
// response that never comes, an open file window, a hung credential store call),
// closes the window and ends the process as the program does.
[[noreturn]] void close_with_calls_in_flight()
{
    std::promise<void> never;
    // A shared future can be copied into the handler and waited on by more than one request.
    auto const unanswered = never.get_future().share();
    quill_test::LoopbackServer server([unanswered](quill_test::LoopbackServer::Request const&) {
        unanswered.wait();
        return quill_test::LoopbackServer::Reply {};
    });
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    gtk_init(nullptr, nullptr);
    auto dialogs = std::make_shared<framework::testing::ScriptedDialogService>(); // nothing scripted: stays open
    auto store = std::make_shared<HangingStore>();
    auto builder = teacher::make_app_builder(dialogs, [store] { return store; });
    auto context = teacher::build_context_on_thread();
    // The access tables are made again with the loopback server's origin, which is known only now
    // that the server exists. This must come before the context is moved into build.
    context.access = teacher::access_tables(context.manifests, server.origin());
    auto app = builder.build(std::move(context), framework::gtk::make_main_thread());
    if (!app)
        std::_Exit(2);

    // Carries what the timer needs through its single pointer. The objects pointed to are locals
    // of this function, or held by them, and outlast the main loop.
    struct Waiting {
        framework::gtk::GtkShell* shell;
        quill_test::LoopbackServer* server;
        framework::testing::ScriptedDialogService* dialogs;
        HangingStore* store;
        gint64 deadline;
    };
    bool started = false;
    auto on_loaded = [&](framework::gtk::GtkShell& shell) {
        // exchange returns the old value: false on the first load, which goes on, and true on
        // later ones, which leave.
        if (std::exchange(started, true))
            return;
        // The front end's panel is ready some time after the page has loaded.
        std::string const calls = "const host = window.__QUILLARIUM_HOST__;"
            "host.invoke('plugin:vault|vault_status', {});"
            "host.invoke('plugin:http|fetch', {url: '" + server.origin() + "/api/never'})"
            ".then((rid) => host.invoke('plugin:http|fetch_send', {rid}));"
            "while (!window.__hostPanel) await new Promise((done) => setTimeout(done, 20));"
            "window.__hostPanel.flow('pick-images');"
            "return true;";
        // The callback ignores its result; the timer below judges progress by what the server, the
        // dialogs and the store have seen.
        shell.call_async(calls, [](std::expected<std::string, std::string>) {});
        g_timeout_add(20, [](gpointer data) -> gboolean {
            auto* waiting = static_cast<Waiting*>(data);
            // Looks every 20 ms whether all three calls are under way: a connection has reached
            // the server, a file window is shown and the store has been entered. Closing earlier
            // would not test a close with calls waiting.
            if (waiting->server->connections() == 0 || waiting->dialogs->shown().empty() || !waiting->store->entered) {
                // The 60 s end before the parent's 90 s, so a call that never started is reported
                // as exit code 3 and not as a hang.
                if (g_get_monotonic_time() > waiting->deadline)
                    std::_Exit(3);
                return G_SOURCE_CONTINUE;
            }
            waiting->shell->close();
            return G_SOURCE_REMOVE;
        }, new Waiting { &shell, &server, dialogs.get(), store.get(), g_get_monotonic_time() + 60 * G_USEC_PER_SEC });
    };
    framework::gtk::run(**app, { on_loaded });
    // The program is destroyed while its calls still wait, so a destructor that waited for them
    // would hang here and be caught by the parent.
    app->reset();
    // exit runs the handlers and static destructors but not those of this function's locals, so
    // the server and the promise its handler waits on are left as they are.
    std::exit(EXIT_SUCCESS);
}

} // namespace

TEST(Window, closing_it_while_calls_wait_ends_the_process_cleanly)
{
    // The window runs in a fresh process of this program, since an earlier test may
    // have set up GTK and WebKit in this one.
    constexpr char const* child_mode = "QUILL_WINDOW_EXIT_CHILD";
    // In the child this call does not return, so the fork below is not reached again and no chain
    // of processes can start.
    if (std::getenv(child_mode))
        close_with_calls_in_flight();
    pid_t const child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        setenv(child_mode, "1", 1);
        // Starts this same executable with a filter for this one test. The filter repeats the
        // test's name, so the two must be renamed together.
        execl("/proc/self/exe", "test_window", "--gtest_filter=Window.closing_it_while_calls_wait_ends_the_process_cleanly",
            nullptr);
        // Reached only when exec fails. _Exit skips the exit handlers copied from the parent.
        std::_Exit(127);
    }
    int status = 0;
    // The child's process descriptor turns readable when it ends; 90 s is only the guard.
    int const handle = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    ASSERT_NE(handle, -1);
    pollfd watched { .fd = handle, .events = POLLIN, .revents = 0 };
    int ready = 0;
    // A signal may interrupt the wait, which then starts again with the full 90 s. A result of 1
    // means the child has ended, 0 that the time ran out.
    while ((ready = poll(&watched, 1, 90'000)) == -1 && errno == EINTR) {
    }
    close(handle);
    // waitpid is called only after the descriptor turned readable, so it cannot block. Otherwise 0
    // marks a child that has to be killed.
    pid_t const ended = ready == 1 ? waitpid(child, &status, 0) : 0;
    if (ended == 0) {
        kill(child, SIGKILL);
        // Collects the killed child, so that no zombie is left behind.
        waitpid(child, &status, 0);
        FAIL() << "the process did not end after its window closed";
    }
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no application, 3: the calls never all started";
    std::filesystem::remove_all(home);
}

TEST(WindowDeathTest, the_window_backend_runs_on_the_main_thread_only)
{
    // The statement runs in a child process, so the abort leaves this one alive, and the text is
    // matched against the child's error output. The program is built on the main thread and only
    // run on another, so the thread check in run is what must end it.
    EXPECT_DEATH(
        {
            auto app = framework::AppBuilder().build({}, framework::gtk::make_main_thread());
            std::thread([&] { framework::gtk::run(**app); }).join();
        },
        "framework::gtk::run must run on the main thread");
}
