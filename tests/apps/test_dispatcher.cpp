/*
 * Drives framework::dispatch through a running TestApp, first over a small local table and then
 * over the program's own. Two local rows share a name, so the answer shows which of them was
 * picked. The task row counts its start under a mutex and then blocks on a shared future, which
 * lets a test hold several tasks open, look at them while they are pending and release them
 * together. That future must be assigned before a task command is invoked.
 */
#include "apps/teacher/context_builder.hpp"
#include "apps/teacher/dispatcher.hpp"
#include "apps/teacher/run.hpp"
#include "assets/embedded_assets.hpp"
#include "framework/testing/scripted_dialog.hpp"
#include "framework/testing/test_app.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

using namespace framework::testing;

namespace {

framework::Answer answer_inline(framework::Invoke&) { return framework::json_answer("\"inline\""); }
framework::Answer answer_second(framework::Invoke&) { return framework::json_answer("\"second\""); }

std::shared_future<void> release_tasks;
std::mutex tasks_mutex;
std::condition_variable task_started;
int tasks_started = 0;

asio::awaitable<framework::Answer> answer_later(framework::Invoke&)
{
    {
        std::lock_guard lock(tasks_mutex);
        ++tasks_started;
        task_started.notify_all();
    }
    // This blocks the runtime's thread instead of suspending the coroutine, so two of these tasks
    // can be under way together only if the runtime has at least two threads.
    release_tasks.wait();
    co_return framework::json_answer("\"task\"");
}

// The third row repeats the first name and should never be reached; an answer of "second" would
// mean that the search does not stop at the first match.
constexpr framework::CommandRow rows[] = {
    { "native_inline", &answer_inline },
    { "native_task", &answer_later },
    { "native_inline", &answer_second },
};

framework::AppBuilder builder_with_rows()
{
    framework::AppBuilder builder;
    // The handler needs no capture for `rows`, which has static storage and outlives the app.
    builder.invoke_handler([](framework::Invoke call) { return framework::dispatch(rows, std::move(call)); });
    return builder;
}

} // namespace

TEST(Dispatcher, matches_names_exactly_in_table_order)
{
    TestApp app(builder_with_rows(), {});
    EXPECT_EQ(json_of(app.invoke("native_inline")), "\"inline\"");
    // Near misses of one real name: a changed case, a space after, a space before, one letter
    // short and one character too long.
    for (auto name : { "native_Inline", "native_inline ", " native_inline", "native_inlin", "native_inline2" })
        EXPECT_EQ(error_message_of(app.invoke(name)), std::string("command ") + name + " not found") << name;
}

TEST(Dispatcher, task_commands_return_at_once_run_side_by_side_and_answer_when_their_tasks_end)
{
    std::promise<void> release;
    release_tasks = release.get_future().share();
    {
        std::lock_guard lock(tasks_mutex);
        // The counter is global, so without this reset a repeated run in the same process would
        // begin at 2.
        tasks_started = 0;
    }
    TestApp app(builder_with_rows(), {});
    auto first = app.invoke_async("native_task", framework::JsonPayload { "{}" });
    auto second = app.invoke_async("native_task", framework::JsonPayload { "{}" });
    // The main thread is free while the tasks run: an inline command still answers.
    EXPECT_EQ(json_of(app.invoke("native_inline")), "\"inline\"");
    // Both tasks are under way together; neither waits for the other to end.
    {
        std::unique_lock lock(tasks_mutex);
        // The predicate also covers tasks that started before this wait began. A failed EXPECT
        // goes on to the release below, whereas an early return would tear down `app` with its
        // tasks still blocked.
        EXPECT_TRUE(task_started.wait_for(lock, std::chrono::seconds(10), [] { return tasks_started == 2; }));
    }
    // A zero wait only polls: both tasks have started, yet neither may have answered before the
    // release.
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    release.set_value();
    EXPECT_EQ(json_of(first.get()), "\"task\"");
    EXPECT_EQ(json_of(second.get()), "\"task\"");
}

TEST(Dispatcher, the_program_declines_names_it_has_no_command_for)
{
    TestApp app(teacher::make_app_builder(std::make_shared<framework::testing::ScriptedDialogService>()), teacher::build_app_context(teacher::embedded_asset_table()));
    for (auto name : { "native_no_such_command", "NATIVE_FILE_CAPABILITIES", "vault_get" })
        EXPECT_EQ(error_message_of(app.invoke(name)), std::string("command ") + name + " not found") << name;
}
