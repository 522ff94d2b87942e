// What the ten print commands answer on this platform, through the real dispatcher.

#include "apps/teacher/context_builder.hpp"
#include "apps/teacher/run.hpp"
#include "assets/embedded_assets.hpp"
#include "core/native_print/native_print.hpp"
#include "framework/testing/scripted_dialog.hpp"
#include "framework/testing/test_app.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace framework::testing;

namespace {

// The same id in several forms. v1 differs from v4 in one digit, the first of the third group,
// which holds the UUID version.
constexpr char v4[] = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr char v4_upper[] = "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B";
constexpr char v4_braced[] = "{6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b}";
constexpr char v1[] = "6f1c2a3b-4d5e-1f60-8a7b-9c0d1e2f3a4b";
constexpr char nil[] = "00000000-0000-0000-0000-000000000000";
constexpr char gen[] = "0a1b2c3d-4e5f-4a6b-9c7d-8e9f0a1b2c3d";

// Arguments for the commands that need a generation. The version is inserted as raw JSON, so a
// caller can pass 2, 256 or a quoted "1". The extra text must bring its own leading comma.
std::string ids(std::string const& version, std::string const& id, std::string const& extra = "")
{
    return "{\"version\":" + version + ",\"operationId\":\"" + id + "\",\"generation\":\"" + gen + "\"" + extra + "}";
}

// Expected outcomes are whole texts: "error:" and the error's JSON for a failure, the bare JSON
// for a result. Desktop commands fail with a plain string, the iOS ones with an object.
constexpr char print_window[] = R"(error:"仅 Quillarium 主窗口可执行打印操作")";
constexpr char not_enabled[] = R"(error:"macOS 系统打印候选尚未完成原生面板拦截验收，暂未启用")";
constexpr char unsupported[] = R"(error:{"code":"unsupported","message":"当前设备的系统打印尚未启用","mayHaveSubmitted":false})";
constexpr char invalid[] = R"(error:{"code":"invalidRequest","message":"本次打印操作无效或已失效","mayHaveSubmitted":false})";
// Differs from the one above only in mayHaveSubmitted, which depends on the command and on the
// form of the id.
constexpr char invalid_may[] = R"(error:{"code":"invalidRequest","message":"本次打印操作无效或已失效","mayHaveSubmitted":true})";
constexpr char unknown[] = R"({"status":"unknown","mayHaveSubmitted":true})";
constexpr char not_found[] = R"({"status":"not_found","mayHaveSubmitted":false})";

// One call and its full expected outcome; window is the label of the window the call comes from.
struct Case {
    std::string command;
    std::string args;
    std::string window;
    std::string expected;
};

// The dispatcher's message for a version it can't read, ending with the JSON reader's own reason.
std::string version_error(std::string const& command, std::string const& reader)
{
    return "error:\"command " + command + " got an invalid argument version: " + reader + "\"";
}

} // namespace

// Fixes the order of the checks as well as the answers. Arguments are read first, so a missing or
// unreadable one is reported even from the wrong window. The window comes next, and the platform's
// own answer last: a complete select call from "other" gets the window error, not the one about
// printing being disabled.
TEST(PrintPlatformAnswers, every_print_command_answers_what_this_platform_implements)
{
    std::string const select_args = std::string(R"({"operationId":")") + v4 + R"(","title":"t","contentBase64":"JVBERi0=","sha256":"x"})";
    std::string const commit_args = std::string(R"({"operationId":")") + v4 + R"(","ticket":"t"})";
    auto const cancel = [](std::string const& id) { return std::string(R"({"operationId":")") + id + "\"}"; };
    auto const content = std::string(R"(,"contentBase64":"JVBERi0=")");
    auto const ticket = std::string(R"(,"ticket":")") + v4 + "\"";

    // Desktop cancel judges the id's form: v4 in lower case, upper case or braces answers unknown,
    // while v1, nil, empty and "abc" answer not found. For begin, version 2 can be read but is
    // refused by the command, whereas 256 doesn't fit the argument's type and fails in the reader.
    // A begin with version 2 reports mayHaveSubmitted false even for a v4 id, unlike the four
    // commands added below.
    Case const cases[] = {
        { "native_print_capabilities", "{}", "main",
            R"({"platform":"unsupported","supported":false,"maxPdfBytes":33554432,"maxPages":1000,"limitations":["macOS 系统打印候选尚未完成原生面板拦截验收，暂未启用","只使用系统打印；系统接受不代表已经出纸，取消本地等待不撤销已提交作业"]})" },
        { "native_print_capabilities", "{}", "other", print_window },
        { "native_select_print_settings", select_args, "main", not_enabled },
        { "native_select_print_settings", select_args, "other", print_window },
        { "native_select_print_settings", R"({"operationId":"x"})", "other",
            R"(error:"command native_select_print_settings is missing the argument title")" },
        { "native_commit_print", commit_args, "main", not_enabled },
        { "native_commit_print", commit_args, "other", print_window },
        { "native_cancel_print", cancel(v4), "main", unknown },
        { "native_cancel_print", cancel(v4_upper), "main", unknown },
        { "native_cancel_print", cancel(v4_braced), "main", unknown },
        { "native_cancel_print", cancel(v1), "main", not_found },
        { "native_cancel_print", cancel(nil), "main", not_found },
        { "native_cancel_print", cancel(""), "main", not_found },
        { "native_cancel_print", cancel("abc"), "main", not_found },
        { "native_cancel_print", cancel(v4), "other", print_window },
        { "native_cancel_print", "{}", "other", R"(error:"command native_cancel_print is missing the argument operationId")" },

        { "native_ios_print_capabilities", "{}", "main",
            R"({"version":1,"platform":"windows","implemented":false,"supported":false,"hardwareValidated":false,"teacherBetaEnabled":true,"formats":["pdf"],"maxBytes":33554432,"maxPages":1000,"ttlMs":180000})" },
        { "native_ios_print_capabilities", "{}", "other", invalid },
        { "native_ios_print_begin", std::string(R"({"version":1,"operationId":")") + v4 + "\"}", "main", unsupported },
        { "native_ios_print_begin", std::string(R"({"version":2,"operationId":")") + v4 + "\"}", "main", invalid },
        { "native_ios_print_begin", std::string(R"({"version":1,"operationId":")") + v4_upper + "\"}", "main", unsupported },
        { "native_ios_print_begin", std::string(R"({"version":1,"operationId":")") + v4 + "\"}", "other", invalid },
        { "native_ios_print_begin", std::string(R"({"version":"1","operationId":")") + v4 + "\"}", "other",
            version_error("native_ios_print_begin", "The JSON element does not have the requested type.") },
        { "native_ios_print_begin", std::string(R"({"version":256,"operationId":")") + v4 + "\"}", "main",
            version_error("native_ios_print_begin", "The JSON number is too large or too small to fit within the requested type.") },
        { "native_ios_print_begin", R"({"version":1})", "other", R"(error:"command native_ios_print_begin is missing the argument operationId")" },
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // These four commands also take a generation and follow one pattern, so their rows are
    // generated.
    for (std::string command : { "native_ios_print_prepare", "native_ios_print_status", "native_ios_print_present", "native_ios_print_cancel" }) {
        // Prepare needs the document and present needs the ticket. Without them the rows would
        // stop at a missing argument and never reach the answers under test.
        std::string const extra = command == "native_ios_print_prepare" ? content : command == "native_ios_print_present" ? ticket : "";
        all.push_back({ command, ids("1", v4, extra), "main", unsupported });
        all.push_back({ command, ids("1", v4, extra), "other", invalid });
        // With an unsupported version, a lower-case hyphenated id gives mayHaveSubmitted true. The
        // v1 row below shows that the UUID's own version digit doesn't matter here, although it
        // does for desktop cancel.
        all.push_back({ command, ids("2", v4, extra), "main", invalid_may });
        all.push_back({ command, ids("2", v1, extra), "main", invalid_may });
        // Upper case, braces and nil are not accepted as an id by these commands, so nothing can
        // have been submitted under them and the flag is false.
        all.push_back({ command, ids("2", v4_upper, extra), "main", invalid });
        all.push_back({ command, ids("2", v4_braced, extra), "main", invalid });
        all.push_back({ command, ids("2", nil, extra), "main", invalid });
        // Sent from "other" to show that the reader's error comes before the window check.
        all.push_back({ command, ids("\"1\"", v4, extra), "other", version_error(command, "The JSON element does not have the requested type.") });
        all.push_back({ command, ids("256", v4, extra), "main", version_error(command, "The JSON number is too large or too small to fit within the requested type.") });
        // Generation is the argument reported, even for prepare and present, which also lack their
        // extra one here. The malformed id "x" is not mentioned, since reading stops before ids
        // are judged.
        all.push_back({ command, R"({"version":1,"operationId":"x"})", "other",
            "error:\"command " + command + " is missing the argument generation\"" });
    }

    // A single app answers all rows in order, through the same builder and context functions the
    // teacher app provides.
    TestApp app(teacher::make_app_builder(std::make_shared<ScriptedDialogService>()),
        teacher::build_app_context(teacher::embedded_asset_table()));
    for (auto const& c : all) {
        CallOptions options;
        options.window_label = c.window;
        // Compared as text, so the order of keys in a JSON answer matters too.
        EXPECT_EQ(outcome_of(app.invoke(c.command, c.args, options)), c.expected) << c.command << " " << c.args << " from " << c.window;
    }
}

// On a healthy broker this v4 id answers unknown from its shape. When the state can't be locked,
// the command has to return the broker's message as an error instead of falling back to the shape.
TEST(PrintPlatformAnswers, a_desktop_print_cancel_on_a_poisoned_broker_answers_its_message)
{
    TestApp app(teacher::make_app_builder(std::make_shared<ScriptedDialogService>()),
        teacher::build_app_context(teacher::embedded_asset_table()));
    // Poisons the broker the app itself holds, and must do so before the command is invoked.
    app.app().state<core::desktop_print::NativePrintBroker>()->state().poison();
    EXPECT_EQ(outcome_of(app.invoke("native_cancel_print", std::string(R"({"operationId":")") + v4 + "\"}")),
        R"(error:"打印会话状态不可用")");
}
