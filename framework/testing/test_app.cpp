/*
 * Runs an application against a main thread of its own and turns command calls into futures. A
 * call is posted to that thread, which hands it to the application with a resolver that fulfils a
 * shared promise; the blocking forms wait on the future with a time limit. Teardown drains the
 * posted calls, then exits and destroys the application while its main thread still runs. The free
 * functions reduce an answer to text or bytes for assertions.
 */
#include "framework/testing/test_app.hpp"

#include "framework/fatal.hpp"

#include <asio/post.hpp>
#include <nlohmann/json.hpp>

#include <map>

namespace framework::testing {

// m_thread is declared last, so the context and its guard exist before the thread enters run(),
// which could return at once if it found no work.
TestMainThread::TestMainThread()
    : m_work(asio::make_work_guard(m_context))
    , m_thread([this] { m_context.run(); })
{
}

TestMainThread::~TestMainThread()
{
    // Dropping the guard does not stop the context: run() returns when the queued handlers are
    // done, so posted work still runs before the join.
    m_work.reset();
    m_thread.join();
}

void TestMainThread::post(std::function<void()> work) { asio::post(m_context, std::move(work)); }

bool TestMainThread::is_current() const { return std::this_thread::get_id() == m_thread.get_id(); }

TestApp::TestApp(AppBuilder builder, AppContext context)
    : m_main(std::make_shared<TestMainThread>())
{
    auto built = builder.build(std::move(context), m_main);
    if (!built)
        fatal("the test application failed to build: " + built.error());
    m_app = std::move(*built);
    if (auto hook = m_app->run_setup_hook(); !hook)
        fatal("the set-up hook failed: " + hook.error());
}

TestApp::~TestApp()
{
    // Calls still being handed to the runtime on the main thread must be through
    // with it before the runtime goes.
    std::promise<void> drained;
    // One thread serves the queue in order, so once this marker runs, the calls posted before it
    // have returned. Waiting here on the main thread itself would never end.
    m_main->post([&drained] { drained.set_value(); });
    drained.get_future().wait();
    m_app->exit();
    m_app.reset();
}

std::shared_ptr<TestWindow> TestApp::window(std::string const& label)
{
    std::lock_guard lock(m_windows_mutex);
    // A new label gets an empty slot, filled once; later calls share that window, so state a test
    // sets on it is seen by commands called from it.
    auto& slot = m_windows[label];
    if (!slot)
        slot = std::make_shared<TestWindow>(label);
    return slot;
}

std::future<Answer> TestApp::invoke_async(std::string command, Payload payload, CallOptions options)
{
    // The resolver's callback shares ownership of the promise, which must outlive this function
    // until the answer comes.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    Webview webview {
        options.webview_label.value_or(options.window_label),
        options.without_window ? nullptr : window(options.window_label),
        options.url,
    };
    Resolver resolver([promise](Answer answer) { promise->set_value(std::move(answer)); });
    // The raw pointer holds because the destructor drains the queue before it resets m_app. The
    // lambda is mutable so that it can move its captures on, which works because it runs once.
    m_main->post([app = m_app.get(), webview = std::move(webview), command = std::move(command),
                     payload = std::move(payload), headers = std::move(options.headers),
                     resolver = std::move(resolver)]() mutable {
        app->invoke(std::move(webview), std::move(command), std::move(payload), std::move(headers), std::move(resolver));
    });
    return future;
}

namespace {

// Must not be called on the main thread: it would block the thread that has to deliver the call.
Answer wait_for(std::future<Answer> future)
{
    if (future.wait_for(std::chrono::minutes(1)) != std::future_status::ready)
        fatal("a call stayed unanswered for a minute");
    return future.get();
}

} // namespace

Answer TestApp::invoke(std::string command, std::string json_args, CallOptions options)
{
    return wait_for(invoke_async(std::move(command), JsonPayload { std::move(json_args) }, std::move(options)));
}

Answer TestApp::invoke_bytes(std::string command, std::vector<std::uint8_t> bytes, CallOptions options)
{
    return wait_for(invoke_async(std::move(command), BytesPayload { { bytes.begin(), bytes.end() } }, std::move(options)));
}

std::optional<std::string> json_of(Answer const& answer)
{
    if (auto const* json = std::get_if<JsonAnswer>(&answer))
        return json->text;
    return std::nullopt;
}

std::optional<std::string> error_of(Answer const& answer)
{
    if (auto const* error = std::get_if<ErrorAnswer>(&answer))
        return error->json;
    return std::nullopt;
}

// An error whose JSON is the string "no" gives error:"no", quotes kept. All byte answers give the
// same text, so their contents need bytes_of.
std::string outcome_of(Answer const& answer)
{
    if (auto json = json_of(answer))
        return *json;
    if (auto error = error_of(answer))
        return "error:" + *error;
    return "bytes";
}

std::optional<std::vector<std::uint8_t>> bytes_of(Answer const& answer)
{
    if (auto const* bytes = std::get_if<BytesAnswer>(&answer))
        return bytes->bytes;
    return std::nullopt;
}

std::optional<std::string> error_message_of(Answer const& answer)
{
    auto error = error_of(answer);
    if (!error)
        return std::nullopt;
    // The false turns exceptions off: malformed text gives a discarded value, which is not a
    // string and so ends as nothing, like an error object would.
    auto parsed = nlohmann::json::parse(*error, nullptr, false);
    if (!parsed.is_string())
        return std::nullopt;
    return parsed.get<std::string>();
}

} // namespace framework::testing
