/*
 * Checks the guards that decide whether a window may start file, print, export, scan and local
 * network operations, and the error records they answer with. A scripted window gives fixed
 * answers and logs each question, so the tests can tell a guard that reads the label alone from
 * one that also asks for the window's state. One table of window states is run through the guards,
 * and further tests pin the question order, the message sizes and the encoded form of errors.
 */
#include "core/native_export/export_guard.hpp"
#include "core/native_files/files_guard.hpp"
#include "core/native_lan/lan_guard.hpp"
#include "core/native_mobile_wait/window_guard.hpp"
#include "core/native_photos/photos_guard.hpp"
#include "core/native_print/print_guard.hpp"

#include <gtest/gtest.h>

namespace {

using namespace core;
using namespace core::mobile_wait;
using namespace core::exporting;
using namespace core::photos;
using namespace core::lan;
using namespace core::files;
using namespace core::desktop_print;

using Answer = std::expected<bool, std::string>;

// Stands in for a real window: the three state queries return the answers given at construction
// and append their name to the log.
class ScriptedWindow final : public framework::Window {
public:
    ScriptedWindow(std::string label, Answer visible, Answer focused, Answer minimized)
        : Window(std::move(label))
        , m_visible(std::move(visible))
        , m_focused(std::move(focused))
        , m_minimized(std::move(minimized))
    {
    }

    // Mutable because the queries that write to it are const. It is not cleared, so it holds the
    // questions asked since the window was built.
    mutable std::vector<std::string> asked;

private:
    Answer is_visible_impl() const override { asked.push_back("visible"); return m_visible; }
    Answer is_focused_impl() const override { asked.push_back("focused"); return m_focused; }
    Answer is_minimized_impl() const override { asked.push_back("minimized"); return m_minimized; }
    Answer m_visible, m_focused, m_minimized;
};

Answer const yes = true;
Answer const no = false;
// A query that fails rather than answering no; the foreground guard has to refuse in this case as
// well.
Answer const broken = std::unexpected(std::string("window gone"));

// One window and what it should be allowed. The two flags differ when the label is right but the
// state is not: a minimised main window passes the label guards and fails the foreground ones.
struct GuardCase {
    char const* name;
    std::string label;
    Answer visible, focused, minimized;
    bool label_guards_pass; // every guard that tests the label alone
    bool foreground_passes; // check_lan_foreground_window and check_scan_window
};

// The label has to match exactly: another case, a trailing space or a longer name is refused even
// with a perfect window state. Each failing state appears alone, with the other two answers good,
// so a guard that skipped one query would be caught.
std::vector<GuardCase> const cases = {
    { "main in the foreground", "main", yes, yes, no, true, true },
    { "main minimised", "main", yes, yes, yes, true, false },
    { "main visible but not focused", "main", yes, no, no, true, false },
    { "main hidden", "main", no, yes, no, true, false },
    { "main whose visibility cannot be asked", "main", broken, yes, no, true, false },
    { "main whose focus cannot be asked", "main", yes, broken, no, true, false },
    { "main whose minimised state cannot be asked", "main", yes, yes, broken, true, false },
    { "Main", "Main", yes, yes, no, false, false },
    { "main with a trailing space", "main ", yes, yes, no, false, false },
    { "main2", "main2", yes, yes, no, false, false },
    { "empty label", "", yes, yes, no, false, false },
    { "other window", "settings", yes, yes, no, false, false },
};

TEST(Guards, each_guard_answers_its_family_refusal_for_every_window_state)
{
    LanError const foreground_required { LanErrorCode::FOREGROUND_REQUIRED, "请在 Quillarium 主窗口前台操作" };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedWindow window(c.label, c.visible, c.focused, c.minimized);

        auto const files = check_files_main_window(window);
        auto const print = check_print_main_window(window);
        auto const exported = check_export_main_window(window);
        auto const lan = check_lan_main_window(window);
        EXPECT_EQ(files.has_value(), c.label_guards_pass);
        EXPECT_EQ(print.has_value(), c.label_guards_pass);
        EXPECT_EQ(exported.has_value(), c.label_guards_pass);
        EXPECT_EQ(lan.has_value(), c.label_guards_pass);
        EXPECT_EQ(scan_window_guard(window), c.label_guards_pass);
        // Has to come before the foreground guards below, which share this window and write to the
        // same log.
        EXPECT_TRUE(window.asked.empty()) << "label guards never ask the window";

        if (!c.label_guards_pass) {
            EXPECT_EQ(files.error(), "仅 Quillarium 主窗口可执行文件操作");
            EXPECT_EQ(print.error(), "仅 Quillarium 主窗口可执行打印操作");
            EXPECT_EQ(exported.error(), (IdRefusal { 1, "导出操作无效或已失效" }));
            EXPECT_EQ(lan.error(), foreground_required);
        }

        // Whatever the cause, be it a wrong label, a bad state or a failed query, the refusal is
        // the same; the query's own error text is not passed on.
        auto const foreground = check_lan_foreground_window(window);
        EXPECT_EQ(foreground.has_value(), c.foreground_passes);
        if (!foreground) {
            EXPECT_EQ(foreground.error(), foreground_required);
        }
        EXPECT_EQ(check_scan_window(window), c.foreground_passes);
    }
}

TEST(Guards, the_foreground_guard_asks_in_order_and_stops_at_the_first_failure)
{
    ScriptedWindow passing("main", yes, yes, no);
    ASSERT_TRUE(check_lan_foreground_window(passing));
    EXPECT_EQ(passing.asked, (std::vector<std::string> { "visible", "focused", "minimized" }));

    // A window without focus stops the guard at its second question, so the minimised state is not
    // asked; a wrong label stops it before the first.
    ScriptedWindow unfocused("main", yes, no, no);
    ASSERT_FALSE(check_lan_foreground_window(unfocused));
    EXPECT_EQ(unfocused.asked, (std::vector<std::string> { "visible", "focused" }));

    ScriptedWindow other("other", yes, yes, no);
    ASSERT_FALSE(check_lan_foreground_window(other));
    EXPECT_TRUE(other.asked.empty());
}

TEST(Guards, the_label_forms_match_the_window_forms)
{
    EXPECT_TRUE(check_files_main_window(ScriptedWindow("main", yes, yes, no)));
    EXPECT_FALSE(check_print_main_window(ScriptedWindow("MAIN", yes, yes, no)));
    // Sizes are UTF-8 bytes: eleven Chinese characters of 3 bytes make 33, and ten letters and two
    // spaces add 12, giving 45.
    EXPECT_EQ(std::string(files_main_window_message).size(), 45u);
    EXPECT_EQ(std::string(print_main_window_message).size(), 45u);
}

TEST(ErrorRecords, lan_codes_get_their_words_and_messages)
{
    struct {
        LanErrorCode code;
        char const* word;
        char const* message;
    } const cases[] = {
        { LanErrorCode::UNSUPPORTED_PLATFORM, "UNSUPPORTED_PLATFORM", "此平台的原生局域网候选暂不可用或尚未启用；真实设备尚未验收" },
        { LanErrorCode::FOREGROUND_REQUIRED, "FOREGROUND_REQUIRED", "请在 Quillarium 主窗口前台操作" },
        { LanErrorCode::INVALID_ADDRESS, "INVALID_ADDRESS", "请输入同一局域网的 RFC1918 IPv4 地址，可附端口" },
        { LanErrorCode::NETWORK_UNAVAILABLE, "NETWORK_UNAVAILABLE", "未找到可用的本地 IPv4 网络接口" },
        { LanErrorCode::NETWORK_CHANGED, "NETWORK_CHANGED", "网络已变化，请重新发现设备" },
        { LanErrorCode::LOCAL_NETWORK_DENIED, "LOCAL_NETWORK_DENIED", "系统拒绝本地网络访问，请检查应用权限" },
        { LanErrorCode::BUSY, "BUSY", "已有发现会话，请先取消" },
        { LanErrorCode::INVALID_OPERATION, "INVALID_OPERATION", "发现会话无效或已过期，请重新发现" },
        { LanErrorCode::INVALID_TICKET, "INVALID_TICKET", "设备票据无效、已使用或已过期，请重新发现" },
        { LanErrorCode::CANCELLED, "CANCELLED", "本地网络操作已取消" },
        { LanErrorCode::TIMEOUT, "TIMEOUT", "本地网络操作超时；未自动重试" },
        { LanErrorCode::INVALID_CAPABILITIES, "INVALID_CAPABILITIES", "设备能力响应无效或超出大小限制" },
        { LanErrorCode::HTTP_REJECTED, "HTTP_REJECTED", "能力读取失败；重定向与非成功响应已拒绝" },
        { LanErrorCode::STATE_UNAVAILABLE, "STATE_UNAVAILABLE", "本地设备操作失败；未自动重试" },
    };
    for (auto const& c : cases) {
        auto const error = lan_error(c.code);
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(lan_error_code_word(error.code), c.word);
        EXPECT_EQ(error.message, c.message) << c.word;
    }
}

TEST(ErrorRecords, encoders_write_code_then_message)
{
    // Compares the dumped text, so the key order and the unescaped Chinese characters are pinned
    // too, which a comparison of parsed objects would miss.
    EXPECT_EQ(encode_lan_error(lan_error(LanErrorCode::BUSY)).dump(),
        R"({"code":"BUSY","message":"已有发现会话，请先取消"})");
}

} // namespace
