/*
 * Runs the push plugin inside a test app and compares the text of each answer, where a refusal
 * starts with "error:". The context grants the commands to all windows, so the refusals seen here
 * come from the plugin or from argument reading, not from the grant check. The fixture sends a
 * command from a chosen window, and the tests vary the command, the body and the window label. Bad
 * arguments are reported before a wrong window is.
 */
#include "push/native_push_plugin.hpp"

#include "framework/command_args.hpp"
#include "framework/testing/test_app.hpp"

#include <gtest/gtest.h>

using namespace framework;
using namespace framework::testing;

namespace {

// The name "register" is granted although the plugin does not support it. Without the grant, the
// filter test would meet the framework's refusal instead of the plugin's own message.
AppContext push_context()
{
    AppContext context;
    context.config.identifier = "com.murvo.quillarium.teacher";
    // Any window passes the grant check, so that the plugin's own check is tested.
    for (auto const* command : { "get_token", "status", "subscribe", "unsubscribe", "set_enabled", "register" })
        context.access.allowed[std::string("plugin:quillarium-push|") + command]
            = { CommandGrant { std::nullopt, { "*" }, {}, ExecutionContext::Local, {} } };
    return context;
}

AppBuilder push_builder()
{
    AppBuilder builder;
    builder.plugin(push::push_plugin());
    return builder;
}

class PushPlugin : public ::testing::Test {
protected:
    // The window defaults to "main", the label the plugin accepts, so a test names a window only
    // when it wants another one.
    std::string call(std::string const& command, std::string json = "{}", std::string window = "main")
    {
        CallOptions options;
        options.window_label = std::move(window);
        return outcome_of(app.invoke("plugin:quillarium-push|" + command, std::move(json), std::move(options)));
    }
    // GoogleTest creates a new fixture object for each test, so no app or plugin state carries
    // over from one test to the next.
    TestApp app { push_builder(), push_context() };
};

std::string const unavailable = R"(error:"Push is unavailable to this window")";

} // namespace

// Each body is valid, so the window label alone decides between the answer and the refusal. "Main"
// is refused as well, which shows that the label is compared with case. The channelId -3 shows
// that negative numbers are accepted.
TEST_F(PushPlugin, every_command_answers_from_the_main_window_and_refuses_any_other)
{
    struct Case {
        char const* command;
        char const* body;
        char const* answer;
    } const cases[] = {
        { "get_token", "{}", R"({"status":"unsupported"})" },
        { "status", "{}", R"({"status":"unsupported"})" },
        { "set_enabled", R"({"enabled":true})", "null" },
        { "subscribe", R"({"onEvent":"__CHANNEL__:7"})", "null" },
        { "unsubscribe", R"({"channelId":-3})", "null" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(call(c.command, c.body), c.answer) << c.command;
        EXPECT_EQ(call(c.command, c.body, "settings"), unavailable) << c.command;
        EXPECT_EQ(call(c.command, c.body, "Main"), unavailable) << c.command;
    }
    EXPECT_EQ(std::string_view("Push is unavailable to this window").size(), 34u);
}

TEST_F(PushPlugin, another_command_name_is_rejected_by_the_filter)
{
    EXPECT_EQ(call("register"), R"(error:"Unsupported push command")");
}

// The channelId must be an integer in signed 64-bit range: 1.5 has the wrong type, and
// 18446744073709551615 is out of range. An onEvent string needs the prefix "__CHANNEL__:" followed
// by digits alone, so "1x" and an empty number are both refused.
TEST_F(PushPlugin, argument_errors_are_the_frameworks_and_come_before_the_window_check)
{
    struct Case {
        char const* command;
        char const* body;
        std::string expected;
    } const cases[] = {
        { "set_enabled", "{}", argument_errors::missing_key("set_enabled", "enabled") },
        { "set_enabled", R"({"enabled":"true"})",
            argument_errors::invalid_type("set_enabled", "enabled", simdjson::error_message(simdjson::INCORRECT_TYPE)) },
        { "unsubscribe", "{}", argument_errors::missing_key("unsubscribe", "channelId") },
        { "unsubscribe", R"({"channelId":1.5})",
            argument_errors::invalid_type("unsubscribe", "channelId", simdjson::error_message(simdjson::INCORRECT_TYPE)) },
        { "unsubscribe", R"({"channelId":18446744073709551615})",
            argument_errors::invalid_type("unsubscribe", "channelId", simdjson::error_message(simdjson::NUMBER_OUT_OF_RANGE)) },
        { "subscribe", "{}", argument_errors::missing_key("subscribe", "onEvent") },
        { "subscribe", R"({"onEvent":7})",
            argument_errors::invalid_type("subscribe", "onEvent", simdjson::error_message(simdjson::INCORRECT_TYPE)) },
        { "subscribe", R"({"onEvent":"__CHANNEL__:"})",
            argument_errors::invalid_type("subscribe", "onEvent", "invalid channel reference") },
        { "subscribe", R"({"onEvent":"__CHANNEL__:1x"})",
            argument_errors::invalid_type("subscribe", "onEvent", "invalid channel reference") },
        { "subscribe", R"({"onEvent":"channel:1"})",
            argument_errors::invalid_type("subscribe", "onEvent", "invalid channel reference") },
    };
    for (auto const& c : cases) {
        auto const expected = "error:" + json_string(c.expected);
        EXPECT_EQ(call(c.command, c.body), expected) << c.command << " " << c.body;
        // The same error from a window the plugin would refuse proves that the arguments are read
        // first.
        EXPECT_EQ(call(c.command, c.body, "other"), expected) << c.command << " " << c.body;
    }
}

// PushState is registered here before the plugin is added, and the app must still build, hold the
// state and answer commands as it does in the fixture.
TEST(PushSetup, the_push_state_is_managed_once_and_set_up_always_succeeds)
{
    AppBuilder builder;
    builder.manage<push::PushState>();
    builder.plugin(push::push_plugin());
    TestApp app(std::move(builder), push_context());
    EXPECT_NE(app.app().state<push::PushState>(), nullptr);
    EXPECT_EQ(outcome_of(app.invoke("plugin:quillarium-push|get_token")), R"({"status":"unsupported"})");
}
