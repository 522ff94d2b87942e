/*
 * Pins the way of a call from its name to its one answer. Names of the form plugin:name|command
 * are checked against the grants in the context and then go to the plugin, while other names go to
 * the invoke handler, which may pass them through dispatch and a table of rows. Exceptions and
 * calls dropped by a task must still end in an answer, and Resolver keeps it to one. The remaining
 * tests cover what surrounds this: plugin setup, registrations that are fatal, state fetched by
 * type, and detached tasks that serve no call.
 */
#include "framework/app.hpp"
#include "framework/command.hpp"
#include "framework/testing/test_app.hpp"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

using namespace framework;
using namespace framework::testing;

namespace {

// Grants a command to the window labelled main in the local context. The optional number is a key
// into the scopes of the context, not the scope itself.
CommandGrant main_window_grant(std::optional<std::uint64_t> scope = std::nullopt)
{
    return CommandGrant { scope, { "main" }, {}, ExecutionContext::Local, {} };
}

struct Counters {
    std::atomic<int> plugin_calls = 0;
    std::atomic<int> handler_calls = 0;
};

// Both callbacks keep a reference to counters, so the tests declare the counters before the
// TestApp and thereby destroy them after it.
AppBuilder builder_with_echo(Counters& counters)
{
    AppBuilder builder;
    builder.plugin(Plugin { "echo", nullptr,
        [&counters](Invoke call) {
            ++counters.plugin_calls;
            // Returning false means that the command is unknown here. The count has been raised by
            // then, so a declined call is counted as having reached the plugin.
            if (call.command == "decline")
                return false;
            // Puts the first allow entry into the answer, so a test can see which scope came along
            // with the call; a grant without a scope gives none.
            std::string scope = call.access.scope ? call.access.scope->allow.at(0) : "none";
            call.resolver.resolve_json(json_string(call.command + "/" + scope));
            return true;
        },
        nullptr });
    builder.invoke_handler([&counters](Invoke call) {
        ++counters.handler_calls;
        if (call.command != "native_known")
            return false;
        call.resolver.resolve_json("true");
        return true;
    });
    return builder;
}

AppContext context_granting(std::vector<std::string> keys)
{
    AppContext context;
    // The ending of the key picks the scope: plugin:echo|scoped points to scope 1, registered
    // below, and plugin:echo|ping gets none.
    for (auto const& key : keys)
        context.access.allowed[key] = { main_window_grant(key.ends_with("scoped") ? std::optional<std::uint64_t>(1) : std::nullopt) };
    context.access.scopes[1] = CommandScope { { R"({"url":"https://x/*"})" }, {} };
    return context;
}

} // namespace

TEST(Routing, hands_program_commands_to_the_invoke_handler_and_answers_unknown_names_as_not_found)
{
    Counters counters;
    TestApp app(builder_with_echo(counters), {});
    EXPECT_EQ(json_of(app.invoke("native_known")), "true");
    // Names match exactly, so another case or a trailing space makes an unknown command.
    // plugin:echo has no bar and so names no command of the plugin; it ends as not found too.
    struct {
        std::string name;
    } const unknown[] = { { "native_Known" }, { "native_known " }, { "" }, { "plugin:echo" } };
    for (auto const& c : unknown)
        EXPECT_EQ(error_message_of(app.invoke(c.name)), "command " + c.name + " not found") << c.name;
}

TEST(Routing, checks_the_grant_before_any_plugin_code_runs)
{
    Counters counters;
    TestApp app(builder_with_echo(counters), context_granting({ "plugin:echo|ping", "plugin:echo|scoped",
                                                 "plugin:echo|decline", "plugin:absent|ping" }));
    EXPECT_EQ(json_of(app.invoke("plugin:echo|ping")), "\"ping/none\"");
    EXPECT_EQ(json_of(app.invoke("plugin:echo|scoped")), R"("scoped/{\"url\":\"https://x/*\"}")");

    // Most rows change one thing about a granted call: the case of the command, the window label
    // or the address of the page. plugin:absent|ping has a grant but no plugin behind it, so its
    // different text shows that the grant check was passed first.
    struct {
        std::string command;
        CallOptions options;
        std::string error;
    } const refused[] = {
        { "plugin:echo|PING", {}, "Command plugin:echo|PING not allowed by ACL" },
        { "plugin:echo|pong", {}, "Command plugin:echo|pong not allowed by ACL" },
        { "plugin:echo|ping", { .window_label = "Main" }, "Command plugin:echo|ping not allowed by ACL" },
        { "plugin:echo|ping", { .window_label = "main " }, "Command plugin:echo|ping not allowed by ACL" },
        { "plugin:echo|ping", { .window_label = "main2" }, "Command plugin:echo|ping not allowed by ACL" },
        { "plugin:echo|ping", { .url = "https://quillarium.murvo.cn/index.html" },
            "Command plugin:echo|ping not allowed by ACL" },
        { "plugin:echo|ping", { .url = "quillarium://localhost.evil/index.html" },
            "Command plugin:echo|ping not allowed by ACL" },
        { "plugin:absent|ping", {}, "plugin absent not found" },
        { "plugin:echo|decline", {}, "command plugin:echo|decline not found" },
    };
    // The two successful calls above have already raised the counter, so the check below needs the
    // difference.
    int const reached_before = counters.plugin_calls;
    for (auto const& c : refused)
        EXPECT_EQ(error_message_of(app.invoke(c.command, "{}", c.options)), c.error) << c.command;
    EXPECT_EQ(counters.plugin_calls - reached_before, 1) << "only the granted, declining call reaches the plugin";
    // A command that its plugin declines is not offered to the invoke handler afterwards.
    EXPECT_EQ(counters.handler_calls, 0);
}

TEST(Routing, a_denial_wins_over_a_grant)
{
    Counters counters;
    auto context = context_granting({ "plugin:echo|ping" });
    // The same grant stands in both tables, so nothing but the precedence of the denial can decide
    // this call.
    context.access.denied["plugin:echo|ping"] = { main_window_grant() };
    TestApp app(builder_with_echo(counters), std::move(context));
    EXPECT_EQ(error_message_of(app.invoke("plugin:echo|ping")), "Command plugin:echo|ping not allowed by ACL");
    EXPECT_EQ(counters.plugin_calls, 0);
}

TEST(Routing, an_escaping_exception_becomes_the_error_answer)
{
    AppBuilder builder;
    builder.invoke_handler([](Invoke) -> bool { throw std::runtime_error("broken"); });
    TestApp app(std::move(builder), {});
    EXPECT_EQ(error_message_of(app.invoke("native_x")), "broken");
}

namespace {

// The body takes the call by reference, so whoever runs the task has to keep the call alive until
// the task ends. The co_return is not reached, but it makes this function a coroutine, so the
// exception is thrown inside the task and not while creating it.
asio::awaitable<Answer> throwing_task(Invoke& call)
{
    if (call.command == "native_answered")
        call.resolver.resolve_json("1");
    throw std::runtime_error("broken in a task");
    co_return json_answer("0");
}

constexpr CommandRow throwing_rows[] = {
    { "native_x", &throwing_task },
    { "native_answered", &throwing_task },
};

// The lock a body holds while it builds its answer, as a broker's body does.
std::mutex broker_lock;

Answer inline_under_lock(Invoke&)
{
    std::lock_guard held(broker_lock);
    return json_answer("\"inline\"");
}

asio::awaitable<Answer> task_under_lock(Invoke&)
{
    std::lock_guard held(broker_lock);
    co_return json_answer("\"task\"");
}

// One table holds both kinds of body, one that returns its answer directly and one that is a task.
constexpr CommandRow locking_rows[] = {
    { "native_inline", &inline_under_lock },
    { "native_task", &task_under_lock },
};

} // namespace

TEST(Routing, an_answer_is_written_only_after_the_body_has_let_go_of_its_lock)
{
    TestApp app(AppBuilder {}, {});
    for (std::string const command : { "native_inline", "native_task" }) {
        std::promise<bool> lock_was_free;
        // The callback runs at the moment the answer is written and tries the lock without
        // waiting. A body that answered from inside its locked block would make the probe fail.
        Invoke call { &app.app(), {}, command, JsonPayload { "{}" }, {}, Resolver([&lock_was_free](Answer) {
                         std::unique_lock probe(broker_lock, std::try_to_lock);
                         lock_was_free.set_value(probe.owns_lock());
                     }),
            {} };
        ASSERT_TRUE(dispatch(locking_rows, std::move(call)));
        // get() waits until the callback has run. It also keeps lock_was_free, which the callback
        // refers to, alive for as long as it is needed.
        EXPECT_TRUE(lock_was_free.get_future().get()) << command;
    }
}

TEST(Routing, an_exception_escaping_a_command_task_becomes_the_error_answer)
{
    AppBuilder builder;
    builder.invoke_handler([](Invoke call) { return dispatch(throwing_rows, std::move(call)); });
    TestApp app(std::move(builder), {});
    EXPECT_EQ(error_message_of(app.invoke("native_x")), "broken in a task");
    EXPECT_EQ(json_of(app.invoke("native_answered")), "1") << "an answer given before the throw stands";
}

TEST(Routing, a_call_dropped_unanswered_by_its_task_still_gets_one_answer)
{
    AppBuilder builder;
    builder.invoke_handler([](Invoke call) {
        // The call is passed as a parameter and not captured: a coroutine keeps its parameters in
        // its own frame, while captures would die with the temporary lambda. When the task ends,
        // the call and its resolver go away unanswered, and that triggers the error.
        spawn_detached(call.app->runtime().executor(), [](Invoke) -> asio::awaitable<void> { co_return; }(std::move(call)));
        return true;
    });
    TestApp app(std::move(builder), {});
    EXPECT_EQ(error_message_of(app.invoke("native_x")), "the command ended without an answer");
}

TEST(Resolver, answers_exactly_once)
{
    int answers = 0;
    {
        Resolver resolver([&](Answer) { ++answers; });
        // The copy shares the answered state with the original, so its late rejection is ignored.
        // Leaving the block destroys both, which must not add an answer either.
        Resolver copy = resolver;
        resolver.resolve_json("1");
        copy.reject_message("late");
        EXPECT_TRUE(copy.answered());
    }
    EXPECT_EQ(answers, 1);
}

TEST(Builder, plugin_setup_steps_run_once_in_order_and_a_failure_stops_the_build)
{
    std::vector<std::string> order;
    AppBuilder builder;
    for (auto name : { "a", "b", "c" })
        builder.plugin(Plugin { name,
            [&order, name](App&) -> std::expected<void, std::string> {
                order.push_back(name);
                if (std::string(name) == "b")
                    return std::unexpected("no");
                return {};
            },
            nullptr, nullptr });
    auto built = builder.build({}, std::make_shared<TestMainThread>());
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), "plugin b failed to set up: no");
    // c is absent because the failure of b ended the build. The step returns just "no"; the
    // plugin's name is put in front by build.
    EXPECT_EQ(order, (std::vector<std::string> { "a", "b" }));
}

TEST(BuilderDeathTest, a_second_registration_of_one_state_type_is_fatal)
{
    // EXPECT_DEATH runs the block in a child process, so the fatal exit does not take the test run
    // with it, and then matches the text against the child's stderr.
    EXPECT_DEATH(
        {
            AppBuilder builder;
            builder.manage<int>(1);
            builder.manage<int>(2);
        },
        "state type managed twice");
}

TEST(BuilderDeathTest, reserved_and_repeated_plugin_names_are_fatal)
{
    EXPECT_DEATH(AppBuilder().plugin(Plugin { "core:app" }), "reserved");
    EXPECT_DEATH(AppBuilder().plugin(Plugin { "x" }).plugin(Plugin { "x" }), "added twice");
}

TEST(Runtime, an_exception_escaping_a_task_that_serves_no_call_is_written_out_and_the_other_tasks_go_on)
{
    asio::io_context context;
    bool later_task_ran = false;
    ::testing::internal::CaptureStderr();
    spawn_detached(context.get_executor(), []() -> asio::awaitable<void> {
        throw std::runtime_error("expiry broke");
        co_return;
    }());
    // An int carries no what() text, so the line expected for this task ends without a reason.
    spawn_detached(context.get_executor(), []() -> asio::awaitable<void> {
        throw 7;
        co_return;
    }());
    // Spawned last, so it can set the flag only if the two failures before it did not stop the
    // context.
    spawn_detached(context.get_executor(), [](bool& ran) -> asio::awaitable<void> {
        ran = true;
        co_return;
    }(later_task_ran));
    // An exception that escaped from run() would fail the test here, before the captured output is
    // compared.
    context.run();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
        "a detached task ended with an exception: expiry broke\n"
        "a detached task ended with an exception\n");
    EXPECT_TRUE(later_task_ran);
}

TEST(Builder, managed_state_is_fetched_by_type)
{
    AppBuilder builder;
    builder.manage<int>(7);
    builder.manage<std::string>("text");
    TestApp app(std::move(builder), {});
    EXPECT_EQ(*app.app().state<int>(), 7);
    EXPECT_EQ(*app.app().state<std::string>(), "text");
    // A type that was not registered gives a null pointer instead of an error, so callers can test
    // for it.
    EXPECT_EQ(app.app().state<double>(), nullptr);
    // Unlike a second manage on the builder, which is fatal, try_manage reports the clash with
    // false and leaves the first value in place.
    EXPECT_FALSE(app.app().try_manage<int>(8));
    EXPECT_EQ(*app.app().state<int>(), 7);
}
