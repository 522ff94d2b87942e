// The program's command table: every name at its place, and each command answered
// either by the dispatcher on the calling thread or by a task on the runtime.
#include "apps/teacher/context_builder.hpp"
#include "apps/teacher/dispatcher.hpp"
#include "apps/teacher/run.hpp"
#include "assets/embedded_assets.hpp"
#include "framework/testing/runtime_idle.hpp"
#include "framework/testing/scripted_dialog.hpp"
#include "framework/testing/test_app.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

using namespace framework::testing;

namespace {

// The trailing underscore in `inline_` is needed because `inline` is a C++ keyword.
enum class Runs { inline_, task };

// `name` is a view and owns nothing, which holds here because each row is built from a string
// literal that lives as long as the program.
struct Row {
    std::string_view name;
    Runs runs;
};

// Order is part of the check: the first test compares these names position by position with
// teacher::command_table(), so a new command goes in at the same place in both. `runs` is not
// compared with a field of that table; the second test finds it out by making the call.
constexpr Row k_table[] = {
    { "native_apple_sign_in_capabilities", Runs::task },
    { "native_apple_sign_in_authorize", Runs::task },
    { "native_file_capabilities", Runs::inline_ },
    { "native_begin_file_operation", Runs::inline_ },
    { "native_select_save_target", Runs::task },
    { "native_commit_save", Runs::task },
    { "native_cancel_file_operation", Runs::inline_ },
    { "native_pick_images", Runs::task },
    { "native_read_selected_image", Runs::inline_ },
    { "native_print_capabilities", Runs::inline_ },
    { "native_select_print_settings", Runs::task },
    { "native_commit_print", Runs::task },
    { "native_cancel_print", Runs::inline_ },
    { "native_ios_print_capabilities", Runs::task },
    { "native_ios_print_begin", Runs::task },
    { "native_ios_print_prepare", Runs::task },
    { "native_ios_print_status", Runs::task },
    { "native_ios_print_present", Runs::task },
    { "native_ios_print_cancel", Runs::task },
    { "native_lan_capabilities", Runs::inline_ },
    { "native_lan_begin", Runs::task },
    { "native_lan_discover", Runs::task },
    { "native_lan_manual_target", Runs::task },
    { "native_lan_probe", Runs::task },
    { "native_lan_cancel", Runs::inline_ },
    { "native_scan_capabilities", Runs::inline_ },
    { "native_scan_begin", Runs::inline_ },
    { "native_scan_prepare", Runs::task },
    { "native_scan_commit", Runs::task },
    { "native_scan_read_result", Runs::inline_ },
    { "native_scan_status", Runs::inline_ },
    { "native_scan_cancel", Runs::inline_ },
    { "native_photos_capabilities", Runs::inline_ },
    { "native_photos_begin", Runs::task },
    { "native_photos_activate", Runs::task },
    { "native_photos_status", Runs::task },
    { "native_photos_read", Runs::task },
    { "native_photos_cancel", Runs::task },
    { "native_camera_capabilities", Runs::inline_ },
    { "native_camera_begin", Runs::task },
    { "native_camera_activate", Runs::task },
    { "native_camera_status", Runs::task },
    { "native_camera_read", Runs::task },
    { "native_camera_cancel", Runs::task },
    { "native_export_capabilities", Runs::task },
    { "native_export_begin", Runs::task },
    { "native_export_prepare", Runs::task },
    { "native_export_status", Runs::task },
    { "native_export_present", Runs::task },
    { "native_export_cancel", Runs::task },
    { "native_share_capabilities", Runs::task },
    { "native_share_begin", Runs::task },
    { "native_share_prepare", Runs::task },
    { "native_share_status", Runs::task },
    { "native_share_present", Runs::task },
    { "native_share_cancel", Runs::task },
};

// Every identifier an inline command takes, well formed, so that each gets past its
// arguments to its broker; a command ignores the keys it does not take.
constexpr char const* k_arguments = R"({"operationId":"3f2a6c1e-8b4d-4e7a-9c15-2d6b8e0f4a71","generation":"1",)"
                                    R"("ticket":"6d1c9e52-0a3b-4f86-b7d4-91e2c5a8f360",)"
                                    R"("resultTicket":"b84e0d17-5c29-4a63-8f1e-7a0c3d96b254",)"
                                    R"("discoveryOperationId":"9a57e3c0-41d8-4b2f-a6e9-0c8d15f7b342",)"
                                    R"("discoveryGeneration":"e16b4f08-7d3a-4c95-b2e0-58a9c1d6f073"})";

// If no answer comes in time, `answer` stays default-constructed.
struct Outcome {
    framework::Answer answer;
    bool before_invoke_returned = false; // answered on the calling thread, inside App::invoke
};

// Calls `command` on the main thread, as the web view delivers calls.
Outcome invoke_and_watch(TestApp& app, std::string command)
{
    auto& main = app.app().main_thread();
    // The flag and the promise are shared with the resolver rather than borrowed from this frame,
    // because a command that answers after the one-minute limit would otherwise write to locals
    // that are gone.
    auto answered_inside = std::make_shared<std::atomic<bool>>(false);
    auto answer = std::make_shared<std::promise<framework::Answer>>();
    auto answered = answer->get_future();
    // This promise can be a local captured by reference, since the function waits for its value
    // before it returns.
    std::promise<bool> returned;
    auto inside_result = returned.get_future();
    framework::Resolver resolver([&main, answered_inside, answer](framework::Answer value) {
        // A task that answers from a runtime thread leaves the flag false, even if it is quick
        // enough to finish while invoke is still running. The flag is stored before the promise is
        // set, so whoever has the answer can also rely on the flag.
        if (main.is_current())
            answered_inside->store(true);
        // A promise takes one value; a second answer to the same call would throw
        // std::future_error here.
        answer->set_value(std::move(value));
    });
    framework::Webview webview { "main", app.window("main"), "quillarium://localhost/index.html" };
    // `mutable` lets the body move the captured command, web view and resolver on into invoke; in
    // a const closure those moves would turn into copies.
    main.post([&app, &returned, answered_inside, command = std::move(command), webview = std::move(webview),
                  resolver = std::move(resolver)]() mutable {
        app.app().invoke(std::move(webview), std::move(command), framework::JsonPayload { k_arguments }, {},
            std::move(resolver));
        // The flag is read on the main thread as soon as invoke returns. A later answer delivered
        // on this same thread has had no chance to run yet, so true means both on the calling
        // thread and inside invoke.
        returned.set_value(answered_inside->load());
    });
    Outcome outcome;
    // This wait has no time limit, so a closure that never runs, or an invoke that never returns,
    // hangs the test here; only the answer below has a limit.
    outcome.before_invoke_returned = inside_result.get();
    // ADD_FAILURE records the failure without leaving the function, so the caller still gets an
    // outcome and goes on to its own checks.
    if (answered.wait_for(std::chrono::minutes(1)) != std::future_status::ready)
        ADD_FAILURE() << "unanswered";
    else
        outcome.answer = answered.get();
    return outcome;
}

TEST(CommandTable, the_program_table_holds_the_56_commands_in_order)
{
    std::vector<std::string_view> expected;
    for (auto const& row : k_table)
        expected.push_back(row.name);
    std::vector<std::string_view> names;
    for (auto const& row : teacher::command_table())
        names.push_back(row.name);
    // Comparing whole vectors covers count, spelling and order at once: two swapped rows fail
    // although the set of names is the same.
    EXPECT_EQ(names, expected);
}

// Each command is called once with no broker lock held: an inline one is answered on
// the calling thread before App::invoke returns, a task one later, from the runtime.
TEST(CommandTable, inline_commands_answer_before_invoke_returns_and_task_commands_from_the_runtime)
{
    // One app serves all the rows, so whatever state a command leaves in a broker is still there
    // for the rows after it.
    TestApp app(teacher::make_app_builder(std::make_shared<ScriptedDialogService>()),
        teacher::build_app_context(teacher::embedded_asset_table()));
    for (auto const& row : k_table) {
        SCOPED_TRACE(row.name);
        // An answer can reach the test before the task that sent it has fully ended. Waiting for
        // an idle runtime keeps the rest of one row's work from overlapping the next call.
        ASSERT_TRUE(wait_until_idle(app.app().runtime()));
        auto const outcome = invoke_and_watch(app, std::string(row.name));
        // A refusal from the broker is good enough here; what must not come back is the
        // dispatcher's own text, such as "command native_lan_begin not found".
        EXPECT_NE(error_message_of(outcome.answer), "command " + std::string(row.name) + " not found");
        // The equality works both ways: an inline command that answers late fails, and so does a
        // task command that answers within invoke.
        EXPECT_EQ(outcome.before_invoke_returned, row.runs == Runs::inline_);
    }
}

} // namespace
