/*
 * Checks what teardown does with work that is still pending. The first test leaves one call open
 * in a plugin and one in a managed state, destroys the app, and reads the order of events from a
 * log shared with its main thread. The second blocks a runtime worker inside a coroutine, so that
 * a short shutdown fails before the worker is released.
 */
#include "framework/app.hpp"
#include "framework/testing/test_app.hpp"

#include <asio/awaitable.hpp>
#include <gtest/gtest.h>

#include <future>
#include <optional>

using namespace framework;

namespace {

using Log = std::vector<std::string>;

// A main thread that notes each answer posted to it and its own end.
class NotingMainThread final : public MainThread {
public:
    explicit NotingMainThread(std::shared_ptr<Log> log)
        : m_log(std::move(log))
    {
    }
    ~NotingMainThread() override { m_log->push_back("main thread gone"); }
    // The posted function is dropped without being run, so the log counts posts, not completed
    // work.
    void post(std::function<void()>) override { m_log->push_back("answer posted"); }
    bool is_current() const override { return true; }

private:
    std::shared_ptr<Log> m_log;
};

// A managed state that keeps a call open, as a broker waiting for a host does.
struct KeptCall {
    std::optional<Resolver> resolver;
};

// The future is taken by value, so the coroutine frame owns it; the promise is a reference and
// must outlive the coroutine.
asio::awaitable<void> stay_inside(std::promise<void>& entered, std::shared_future<void> released)
{
    entered.set_value();
    // Blocks the worker thread itself, where a co_await would hand it back to the executor.
    released.wait();
    co_return;
}

} // namespace

TEST(Teardown, calls_kept_by_plugins_and_states_are_dropped_while_the_main_thread_is_alive)
{
    auto log = std::make_shared<Log>();
    AppBuilder builder;
    builder.manage<KeptCall>();
    builder.plugin(Plugin { "keeper", nullptr,
        [kept = std::make_shared<std::optional<Resolver>>()](Invoke call) {
            *kept = std::move(call.resolver);
            return true;
        },
        nullptr });
    builder.invoke_handler([](Invoke call) {
        call.app->state<KeptCall>()->resolver = std::move(call.resolver);
        return true;
    });
    AppContext context;
    context.access.allowed["plugin:keeper|wait"] = { CommandGrant { std::nullopt, { "main" }, {}, ExecutionContext::Local, {} } };
    auto app = builder.build(std::move(context), std::make_shared<NotingMainThread>(log));
    ASSERT_TRUE(app);

    // Answers travel as the window backend sends them: posted to the main thread.
    MainThread* main = &(*app)->main_thread();
    auto const window = std::make_shared<framework::testing::TestWindow>("main");
    for (auto const* command : { "plugin:keeper|wait", "native_wait" })
        (*app)->invoke(Webview { "main", window, "quillarium://localhost/index.html" }, command, JsonPayload { "{}" }, {},
            Resolver([main](Answer) { main->post([] {}); }));
    EXPECT_TRUE(log->empty()) << "both calls are still open";

    // Both resolvers answer through the raw main pointer as they are dropped, so the main thread
    // has to outlive them.
    app->reset();
    EXPECT_EQ(*log, (Log { "answer posted", "answer posted", "main thread gone" }));
}

TEST(Teardown, the_runtime_leaves_a_worker_stuck_in_a_task_and_joins_it_once_it_is_back)
{
    // Declared outside the block so that both promises outlive the runtime whose worker uses them.
    std::promise<void> entered;
    std::promise<void> release;
    {
        Runtime runtime(2);
        spawn_detached(runtime.executor(), stay_inside(entered, release.get_future().share()));
        entered.get_future().wait();
        EXPECT_FALSE(runtime.shutdown(std::chrono::milliseconds(20)));
        // Must come before the block ends, or the runtime would be destroyed with its worker still
        // waiting.
        release.set_value();
    }
    Runtime idle(2);
    EXPECT_TRUE(idle.shutdown(std::chrono::seconds(10)));
}
