// The thirteen LAN and scan commands as the page reaches them through the program's
// dispatcher, on a broker that holds no session.

#include "apps/teacher/context_builder.hpp"
#include "apps/teacher/run.hpp"
#include "assets/embedded_assets.hpp"
#include "core/native_lan/native_lan.hpp"
#include "core/native_lan/scan_bridge.hpp"
#include "framework/command_args.hpp"
#include "framework/testing/scripted_dialog.hpp"
#include "framework/testing/test_app.hpp"

#include <gtest/gtest.h>

namespace {

using framework::testing::outcome_of;
using framework::testing::TestApp;
using namespace std::chrono_literals;

// Same digits as id_a but in capitals. The cases below expect it to be refused as an invalid
// operation, so only the lower-case hyphenated spelling of an id is accepted.
constexpr char const* id_a = "3f2c8a5e-1b7d-4c9e-8f21-6a4b2d9c0e17";
constexpr char const* id_b = "9d1e4b7a-2c3f-4a8e-b5d6-0f9c8e7a6b51";
constexpr char const* upper_a = "3F2C8A5E-1B7D-4C9E-8F21-6A4B2D9C0E17";

// Builds the exact text that outcome_of gives for a failed LAN command: the word "error:" and then
// the error object. Nothing is escaped here, so a code or message holding a quote or backslash
// would give broken JSON and a false mismatch.
std::string lan_error(std::string_view code, std::string_view message)
{
    return "error:{\"code\":\"" + std::string(code) + "\",\"message\":\"" + std::string(message) + "\"}";
}
std::string const foreground_required = lan_error("FOREGROUND_REQUIRED", "请在 Quillarium 主窗口前台操作");
std::string const unsupported_platform = lan_error("UNSUPPORTED_PLATFORM", "此平台的原生局域网候选暂不可用或尚未启用；真实设备尚未验收");
std::string const invalid_address = lan_error("INVALID_ADDRESS", "请输入同一局域网的 RFC1918 IPv4 地址，可附端口");
std::string const invalid_lan_operation = lan_error("INVALID_OPERATION", "发现会话无效或已过期，请重新发现");
std::string const lan_state_unavailable = lan_error("STATE_UNAVAILABLE", "本地设备操作失败；未自动重试");

// Scan errors have no message, only a code and the flag that says whether a job may already have
// started. For example, scan_error("UNKNOWN", true) gives
// error:{"code":"UNKNOWN","jobMayHaveStarted":true}.
std::string scan_error(std::string_view code, bool job)
{
    return "error:{\"code\":\"" + std::string(code) + "\",\"jobMayHaveStarted\":" + (job ? "true" : "false") + "}";
}
// The answer for a well-formed pair of ids that the scan broker does not know. It is a normal
// result, not an error, and its flag is true: without a record the broker cannot rule out that a
// job started.
std::string unknown_receipt(std::string_view operation_id, std::string_view generation)
{
    return "{\"operationId\":\"" + std::string(operation_id) + "\",\"generation\":\"" + std::string(generation)
        + "\",\"status\":\"unknown\",\"jobMayHaveStarted\":true}";
}

// Compared as whole text, so the order of the keys and of the limitations counts as well as their
// values. Adding, moving or rewording a field in the command's answer means changing this string
// too.
std::string const lan_capabilities = "{\"version\":2,\"platform\":\"windows\",\"beginImplemented\":false,"
                                     "\"discoveryImplemented\":false,\"manualTargetImplemented\":false,"
                                     "\"capabilityProbeImplemented\":false,\"hardwareValidated\":false,"
                                     "\"scanSupported\":false,\"protocols\":[],\"limitations\":["
                                     "\"代码实现不代表权限或设备可用；iOS 候选仍未启用\",\"真实设备与系统权限尚未验收\","
                                     "\"仅当前直连 RFC1918 IPv4 子网；不支持 IPv6、跨网段或 VPN\","
                                     "\"不支持 _uscans/TLS；不会降级\",\"只读能力候选，不提交扫描作业\"]}";
std::string const scan_capabilities = "{\"platform\":\"windows\",\"prepareImplemented\":false,\"supported\":false,"
                                      "\"hardwareValidated\":false,\"limitations\":["
                                      "\"单页 Platen/JPEG 候选；真实扫描提交保持关闭\","
                                      "\"不支持 ADF、双面、TLS、IPv6 或自动重试\","
                                      "\"不会上传、注册学校设备或声称取消了硬件作业\"]}";

// Each value other than Foreground spoils exactly one condition, so a refusal can be traced to
// that condition alone. OtherLabel leaves the main window visible, focused and not minimised, and
// changes only the label of the calling window.
enum class Caller { Foreground, Hidden, Unfocused, Minimised, OtherLabel };

// Left without its closing brace so that a case can end it with "}" or first append more fields,
// as the read cases do with resultTicket.
std::string const ids = std::string("{\"operationId\":\"") + id_a + "\",\"generation\":\"" + id_b + "\"";

// One call and its complete outcome. The arguments are raw JSON text, which lets a case leave out
// a key or give it the wrong type.
struct Case {
    char const* command;
    std::string args;
    Caller caller;
    std::string expected;
};

// GoogleTest builds a new fixture for each test, so the locks poisoned in one test do not reach
// the brokers of another.
class LanCommands : public ::testing::Test {
protected:
    TestApp app { teacher::make_app_builder(std::make_shared<framework::testing::ScriptedDialogService>()),
        teacher::build_app_context(teacher::embedded_asset_table()) };

    // Puts the main window in the state the case asks for, sends the command through the app's
    // dispatcher and returns the outcome as text.
    std::string call(Case const& c)
    {
        auto main = app.window("main");
        // All three properties are written on every call because the cases of a test share one
        // app. If only the spoiled one were set, a Hidden case would leave the window hidden for
        // the case after it.
        main->set_visible(c.caller != Caller::Hidden);
        main->set_focused(c.caller != Caller::Unfocused);
        main->set_minimized(c.caller == Caller::Minimised);
        framework::testing::CallOptions options;
        if (c.caller == Caller::OtherLabel)
            options.window_label = "settings";
        return outcome_of(app.invoke(c.command, c.args, options));
    }
};

// Fixes the order in which a command checks its call. Arguments are decoded first, so a missing
// key or wrong type is reported even to a caller from another window. The foreground or label
// guard comes next, and only then are values and platform looked at.
TEST_F(LanCommands, answer_by_their_guard_then_their_arguments_on_an_empty_broker)
{
    // The expected text comes from the framework's own helper, so the case checks which command
    // and key are named and does not pin the wording a second time.
    std::string const missing_operation = "error:\"" + framework::argument_errors::missing_key("native_lan_begin", "operationId") + "\"";
    // Open after the address key, so each case adds a quoted address and the closing brace. The
    // ids "x" and "y" are no UUIDs, yet the expected answers concern the address or the platform,
    // so the ids are not what stops these calls.
    std::string const manual = std::string("{\"operationId\":\"x\",\"generation\":\"y\",\"address\":");
    std::string const read = ids + ",\"resultTicket\":\"" + id_a + "\"}";
    // Has every required key but only placeholder values. The answers UNSUPPORTED and CANCELLED
    // therefore come from the platform and the guard, not from decoding.
    std::string const scan_begin = std::string("{\"operationId\":\"x\",\"discoveryOperationId\":\"y\",")
        + "\"discoveryGeneration\":\"z\",\"ticket\":\"t\"}";
    Case const cases[] = {
        { "native_lan_capabilities", "{}", Caller::Foreground, lan_capabilities },
        { "native_lan_capabilities", "{}", Caller::Hidden, lan_capabilities },
        { "native_lan_capabilities", "{}", Caller::OtherLabel, foreground_required },
        { "native_lan_begin", "{\"operationId\":\"not a uuid\"}", Caller::Foreground, unsupported_platform },
        { "native_lan_begin", "{\"operationId\":\"x\"}", Caller::Hidden, foreground_required },
        { "native_lan_begin", "{\"operationId\":\"x\"}", Caller::Unfocused, foreground_required },
        { "native_lan_begin", "{\"operationId\":\"x\"}", Caller::Minimised, foreground_required },
        { "native_lan_begin", "{\"operationId\":\"x\"}", Caller::OtherLabel, foreground_required },
        { "native_lan_begin", "{}", Caller::OtherLabel, missing_operation },
        { "native_lan_discover", "{\"operationId\":\"x\",\"generation\":\"y\"}", Caller::Foreground, unsupported_platform },
        { "native_lan_discover", "{\"operationId\":\"x\",\"generation\":\"y\"}", Caller::Minimised, foreground_required },
        { "native_lan_manual_target", manual + "\"192.168.1.20:9100\"}", Caller::Foreground, unsupported_platform },
        { "native_lan_manual_target", manual + "\"8.8.8.8\"}", Caller::Foreground, invalid_address },
        { "native_lan_manual_target", manual + "\" 192.168.1.20\"}", Caller::Foreground, invalid_address },
        { "native_lan_manual_target", manual + "\"8.8.8.8\"}", Caller::Unfocused, foreground_required },
        { "native_lan_probe", "{\"operationId\":\"x\",\"generation\":\"y\",\"ticket\":\"t\"}", Caller::Foreground, unsupported_platform },
        { "native_lan_probe", "{\"operationId\":\"x\",\"generation\":\"y\",\"ticket\":\"t\"}", Caller::Hidden, foreground_required },
        { "native_lan_cancel", ids + "}", Caller::Foreground, "false" },
        { "native_lan_cancel", ids + "}", Caller::Minimised, "false" },
        { "native_lan_cancel", ids + "}", Caller::OtherLabel, foreground_required },
        { "native_lan_cancel", std::string("{\"operationId\":\"") + upper_a + "\",\"generation\":\"" + id_b + "\"}",
            Caller::Foreground, invalid_lan_operation },
        { "native_lan_cancel", std::string("{\"operationId\":\"{") + id_a + "}\",\"generation\":\"" + id_b + "\"}",
            Caller::Foreground, invalid_lan_operation },
        { "native_lan_cancel", "{\"operationId\":\"x\",\"generation\":1}", Caller::OtherLabel,
            "error:\"" + framework::argument_errors::invalid_type("native_lan_cancel", "generation", "The JSON element does not have the requested type.") + "\"" },
        { "native_scan_capabilities", "{}", Caller::Minimised, scan_capabilities },
        { "native_scan_capabilities", "{}", Caller::OtherLabel, scan_error("INVALID_OPERATION", false) },
        { "native_scan_begin", scan_begin, Caller::Foreground, scan_error("UNSUPPORTED", false) },
        { "native_scan_begin", scan_begin, Caller::Minimised, scan_error("CANCELLED", false) },
        { "native_scan_begin", scan_begin, Caller::OtherLabel, scan_error("CANCELLED", false) },
        { "native_scan_begin", "{\"operationId\":\"x\"}", Caller::OtherLabel,
            "error:\"" + framework::argument_errors::missing_key("native_scan_begin", "discoveryOperationId") + "\"" },
        { "native_scan_prepare", "{\"operationId\":\"x\",\"generation\":\"y\"}", Caller::Foreground, scan_error("UNSUPPORTED", false) },
        { "native_scan_prepare", "{\"operationId\":\"x\",\"generation\":\"y\"}", Caller::Unfocused, scan_error("CANCELLED", false) },
        { "native_scan_prepare", "{\"operationId\":\"x\",\"generation\":\"y\",\"preferredDpi\":300}", Caller::Foreground,
            scan_error("UNSUPPORTED", false) },
        { "native_scan_prepare", "{\"operationId\":\"x\",\"generation\":\"y\",\"preferredDpi\":\"300\"}", Caller::OtherLabel,
            "error:\"" + framework::argument_errors::invalid_type("native_scan_prepare", "preferredDpi", "The JSON element does not have the requested type.") + "\"" },
        { "native_scan_commit", "{\"operationId\":\"x\",\"generation\":\"y\",\"prepareTicket\":\"p\"}", Caller::Foreground,
            scan_error("UNSUPPORTED", false) },
        { "native_scan_commit", "{\"operationId\":\"x\",\"generation\":\"y\",\"prepareTicket\":\"p\"}", Caller::OtherLabel,
            scan_error("CANCELLED", false) },
        { "native_scan_read_result", read, Caller::Foreground, scan_error("UNKNOWN", true) },
        { "native_scan_read_result", read, Caller::Hidden, scan_error("UNKNOWN", true) },
        { "native_scan_read_result", read, Caller::OtherLabel, scan_error("INVALID_OPERATION", false) },
        { "native_scan_read_result", std::string("{\"operationId\":\"") + upper_a + "\",\"generation\":\"" + id_b
                + "\",\"resultTicket\":\"" + id_a + "\"}",
            Caller::Foreground, scan_error("INVALID_OPERATION", false) },
        { "native_scan_status", ids + "}", Caller::Foreground, unknown_receipt(id_a, id_b) },
        { "native_scan_status", ids + "}", Caller::Hidden, unknown_receipt(id_a, id_b) },
        { "native_scan_status", ids + "}", Caller::OtherLabel, scan_error("INVALID_OPERATION", false) },
        { "native_scan_status", std::string("{\"operationId\":\"") + id_a + "\",\"generation\":\"" + upper_a + "\"}",
            Caller::Foreground, scan_error("INVALID_OPERATION", false) },
        { "native_scan_cancel", ids + "}", Caller::Foreground, unknown_receipt(id_a, id_b) },
        { "native_scan_cancel", ids + "}", Caller::OtherLabel, scan_error("INVALID_OPERATION", false) },
        { "native_scan_cancel", "{\"operationId\":\"x\",\"generation\":\"y\"}", Caller::Foreground,
            scan_error("INVALID_OPERATION", false) },
    };
    // EXPECT lets the remaining cases run after a mismatch. The caller is printed as its enum
    // number, from 0 for Foreground to 4 for OtherLabel.
    for (auto const& c : cases)
        EXPECT_EQ(call(c), c.expected) << c.command << " " << c.args << " caller " << static_cast<int>(c.caller);
}

// A poisoned lock must turn into an ordinary error answer, not end the program, and answering must
// not clear the poison.
TEST_F(LanCommands, a_poisoned_broker_lock_is_an_answer_and_stays_poisoned)
{
    // The LAN broker is managed by value and the scan broker through a shared pointer, hence the
    // extra dereference in the second line. The type given to state must match the managed type
    // exactly.
    app.app().state<core::lan::NativeLanBroker>()->sessions.poison();
    (*app.app().state<std::shared_ptr<core::lan::NativeScanBroker>>())->state().poison();
    std::string const read = ids + ",\"resultTicket\":\"" + id_a + "\"}";
    // The LAN cancel is listed twice to show that the first failed lock does not repair the state.
    // The two brokers report the failure differently: STATE_UNAVAILABLE for LAN, INVALID_OPERATION
    // for scan. With a healthy empty broker the same status call would give an unknown receipt
    // instead.
    Case const cases[] = {
        { "native_lan_cancel", ids + "}", Caller::Foreground, lan_state_unavailable },
        { "native_lan_cancel", ids + "}", Caller::Foreground, lan_state_unavailable },
        { "native_scan_status", ids + "}", Caller::Foreground, scan_error("INVALID_OPERATION", false) },
        { "native_scan_cancel", ids + "}", Caller::Foreground, scan_error("INVALID_OPERATION", false) },
        { "native_scan_read_result", read, Caller::Foreground, scan_error("INVALID_OPERATION", false) },
        // Commands that never lock the broker answer as before.
        { "native_scan_begin", "{\"operationId\":\"x\",\"discoveryOperationId\":\"y\",\"discoveryGeneration\":\"z\",\"ticket\":\"t\"}",
            Caller::Foreground, scan_error("UNSUPPORTED", false) },
    };
    for (auto const& c : cases)
        EXPECT_EQ(call(c), c.expected) << c.command;
}

// The deadline itself already counts as too late, so the last good instant is one nanosecond
// before it.
TEST(LanDeadline, times_out_from_the_instant_of_the_deadline_on)
{
    // The clock stands still during the test. The later instants are computed from now(), which
    // remains the same starting point that deadline_after used.
    platform::FakeMonotonicClock clock;
    auto const deadline = core::mobile_wait::deadline_after(clock, core::lan::lan_discovery_time);
    core::lan::LanError const timeout { core::lan::LanErrorCode::TIMEOUT, "本地网络操作超时；未自动重试" };
    // With a discovery time of 8 s, 7.999999999 s still passes, while 8 s and 9 s both give the
    // timeout error.
    EXPECT_TRUE(core::lan::check_lan_deadline(deadline, clock.now().plus(8s - 1ns)));
    EXPECT_EQ(core::lan::check_lan_deadline(deadline, clock.now().plus(8s)), std::unexpected(timeout));
    EXPECT_EQ(core::lan::check_lan_deadline(deadline, clock.now().plus(9s)), std::unexpected(timeout));
}

// Command names are matched byte for byte, with no case folding and no trimming.
TEST_F(LanCommands, names_that_differ_in_case_are_not_commands)
{
    EXPECT_EQ(outcome_of(app.invoke("native_LAN_capabilities")), "error:\"command native_LAN_capabilities not found\"");
    // The trailing space is part of the name sent. It is repeated in the message, which is why two
    // spaces stand before "not found".
    EXPECT_EQ(outcome_of(app.invoke("native_scan_status ", ids + "}")), "error:\"command native_scan_status  not found\"");
}

} // namespace
