#include "apps/teacher/app_context.hpp"
#include "apps/teacher/dispatcher.hpp"
#include "apps/teacher/run.hpp"
#include "assets/embedded_assets.hpp"
#include "framework/testing/scripted_dialog.hpp"
#include "framework/testing/test_app.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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
    release_tasks.wait();
    co_return framework::json_answer("\"task\"");
}

constexpr framework::CommandRow rows[] = {
    { "native_inline", &answer_inline },
    { "native_task", &answer_later },
    { "native_inline", &answer_second },
};

framework::AppBuilder builder_with_rows()
{
    framework::AppBuilder builder;
    builder.invoke_handler([](framework::Invoke call) { return framework::dispatch(rows, std::move(call)); });
    return builder;
}

} // namespace

TEST(Dispatcher, matches_names_exactly_in_table_order)
{
    TestApp app(builder_with_rows(), {});
    EXPECT_EQ(json_of(app.invoke("native_inline")), "\"inline\"");
    for (auto name : { "native_Inline", "native_inline ", " native_inline", "native_inlin", "native_inline2" })
        EXPECT_EQ(error_message_of(app.invoke(name)), std::string("command ") + name + " not found") << name;
}

TEST(Dispatcher, task_commands_return_at_once_run_side_by_side_and_answer_when_their_tasks_end)
{
    std::promise<void> release;
    release_tasks = release.get_future().share();
    {
        std::lock_guard lock(tasks_mutex);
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
        EXPECT_TRUE(task_started.wait_for(lock, std::chrono::seconds(10), [] { return tasks_started == 2; }));
    }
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

// The families built so far join the table at their places in the program's order.
TEST(Dispatcher, the_program_table_keeps_the_command_order)
{
    std::vector<std::string_view> const order { "native_apple_sign_in_capabilities", "native_apple_sign_in_authorize",
        "native_file_capabilities", "native_begin_file_operation", "native_select_save_target", "native_commit_save",
        "native_cancel_file_operation", "native_pick_images", "native_read_selected_image", "native_print_capabilities",
        "native_select_print_settings", "native_commit_print", "native_cancel_print", "native_ios_print_capabilities",
        "native_ios_print_begin", "native_ios_print_prepare", "native_ios_print_status", "native_ios_print_present",
        "native_ios_print_cancel", "native_lan_capabilities", "native_lan_begin", "native_lan_discover",
        "native_lan_manual_target", "native_lan_probe", "native_lan_cancel", "native_scan_capabilities",
        "native_scan_begin", "native_scan_prepare", "native_scan_commit", "native_scan_read_result",
        "native_scan_status", "native_scan_cancel", "native_photos_capabilities", "native_photos_begin",
        "native_photos_activate", "native_photos_status", "native_photos_read", "native_photos_cancel",
        "native_camera_capabilities", "native_camera_begin", "native_camera_activate", "native_camera_status",
        "native_camera_read", "native_camera_cancel", "native_export_capabilities", "native_export_begin",
        "native_export_prepare", "native_export_status", "native_export_present", "native_export_cancel",
        "native_share_capabilities", "native_share_begin", "native_share_prepare", "native_share_status",
        "native_share_present", "native_share_cancel" };
    auto next = order.begin();
    for (auto const& row : teacher::command_table()) {
        next = std::find(next, order.end(), row.name);
        ASSERT_NE(next, order.end()) << row.name << " is out of order or not a program command";
        ++next;
    }
}
