#include "apps/teacher/app_context.hpp"
#include "apps/teacher/dispatcher.hpp"
#include "apps/teacher/run.hpp"
#include "assets/embedded_assets.hpp"
#include "framework/testing/scripted_dialog.hpp"
#include "framework/testing/test_app.hpp"

#include <gtest/gtest.h>

#include <future>

using namespace framework::testing;

namespace {

void answer_inline(framework::Invoke& call) { call.resolver.resolve_json("\"inline\""); }
void answer_second(framework::Invoke& call) { call.resolver.resolve_json("\"second\""); }

std::promise<void>* release_task = nullptr;

asio::awaitable<void> answer_later(framework::Invoke call)
{
    release_task->get_future().wait();
    call.resolver.resolve_json("\"task\"");
    co_return;
}

constexpr teacher::CommandRow rows[] = {
    { "native_inline", &answer_inline, nullptr },
    { "native_task", nullptr, &answer_later },
    { "native_inline", &answer_second, nullptr },
};

framework::AppBuilder builder_with_rows()
{
    framework::AppBuilder builder;
    builder.invoke_handler([](framework::Invoke call) { return teacher::dispatch(rows, std::move(call)); });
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

TEST(Dispatcher, a_task_command_returns_at_once_and_answers_when_its_task_ends)
{
    std::promise<void> release;
    release_task = &release;
    TestApp app(builder_with_rows(), {});
    auto pending = app.invoke_async("native_task", framework::JsonPayload { "{}" });
    // The main thread is free while the task runs: an inline command still answers.
    EXPECT_EQ(json_of(app.invoke("native_inline")), "\"inline\"");
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    release.set_value();
    EXPECT_EQ(json_of(pending.get()), "\"task\"");
}

TEST(Dispatcher, the_program_declines_names_it_has_no_command_for)
{
    TestApp app(teacher::make_app_builder(std::make_shared<framework::testing::ScriptedDialogService>()), teacher::build_app_context(teacher::embedded_asset_table()));
    for (auto name : { "native_no_such_command", "NATIVE_FILE_CAPABILITIES", "vault_get" })
        EXPECT_EQ(error_message_of(app.invoke(name)), std::string("command ") + name + " not found") << name;
}
