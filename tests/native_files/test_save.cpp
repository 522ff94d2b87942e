/*
 * Drives the save operation from beginning to end through the application's commands and checks
 * both the answers and what is left on disk. An operation begins with an id and a generation,
 * selecting a target through the scripted dialog turns these into a one-use ticket, and a commit
 * with all three writes the content to a temporary file, moves it to the chosen name and reads it
 * back. Tests share the fixture's folder, dialog script and file system object, whose hooks make a
 * chosen SaveStep fail or run code just before it. A dialog answer must be scripted before the
 * selection call, and a fault must be reset before the next case uses the same object.
 */
#include "codec/sha256.hpp"
#include "core/native_files/native_files.hpp"
#include "core/native_mobile_wait/uuid.hpp"

#include "files_fixture.hpp"

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace files_test;
using namespace std::chrono_literals;
using core::files::SaveKind;
using platform::SaveStep;

namespace {

std::string base64(std::vector<std::uint8_t> const& bytes) { return codec::encode_base64(bytes); }

// Parsing alone is not enough here: the value is printed again in canonical form and compared with
// the input, so a spelling that the reader accepts but would not itself produce still fails.
bool is_canonical_v4(std::string const& text)
{
    auto uuid = core::mobile_wait::read_uuid(text);
    return uuid && uuid->version() == 4 && core::mobile_wait::canonical_text(*uuid) == text;
}

} // namespace

// ---------------------------------------------------------------------------
// Names

TEST(SaveName, follows_every_rule_of_a_plain_document_name)
{
    // The length limit is counted in UTF-8 bytes, not characters: 116 + 4 = 120 passes and 117 + 4
    // = 121 does not. The pair with 成, which takes three bytes, proves it: 113 + 3 + 4 = 120
    // passes, while 114 + 3 + 4 = 121 is refused although it has just 119 characters. Device names
    // are matched without regard to case against the part before the first dot, so "NUL.x.pdf" is
    // refused, but "COM0" and "CON1" are ordinary names. The bytes C2 85 encode the control
    // character U+0085.
    struct {
        std::string name;
        SaveKind kind;
        bool passes;
    } const cases[] = {
        { "Report.PDF", SaveKind::pdf, true },
        { "a.csv", SaveKind::csv, true },
        { "成绩.pdf", SaveKind::pdf, true },
        { "a.b.pdf", SaveKind::pdf, true },
        { "COM0.pdf", SaveKind::pdf, true },
        { "CON1.pdf", SaveKind::pdf, true },
        { "report", SaveKind::pdf, false },
        { ".pdf", SaveKind::pdf, false },
        { "a.pdf.", SaveKind::pdf, false },
        { "a.pdf ", SaveKind::pdf, false },
        { "a.csv", SaveKind::pdf, false },
        { "con.pdf", SaveKind::pdf, false },
        { "Lpt3.csv", SaveKind::csv, false },
        { "NUL.x.pdf", SaveKind::pdf, false },
        { "aux.pdf", SaveKind::pdf, false },
        { "a\tb.pdf", SaveKind::pdf, false },
        { "a\x7f.pdf", SaveKind::pdf, false },
        { "a\xc2\x85.pdf", SaveKind::pdf, false },
        { "a/b.pdf", SaveKind::pdf, false },
        { "a\\b.pdf", SaveKind::pdf, false },
        { "a:b.pdf", SaveKind::pdf, false },
        { "a<b.pdf", SaveKind::pdf, false },
        { "a>b.pdf", SaveKind::pdf, false },
        { "a\"b.pdf", SaveKind::pdf, false },
        { "a|b.pdf", SaveKind::pdf, false },
        { "a?b.pdf", SaveKind::pdf, false },
        { "a*b.pdf", SaveKind::pdf, false },
        { std::string(116, 'a') + ".pdf", SaveKind::pdf, true },
        { std::string(117, 'a') + ".pdf", SaveKind::pdf, false },
        { std::string(113, 'a') + "成.pdf", SaveKind::pdf, true },
        { std::string(114, 'a') + "成.pdf", SaveKind::pdf, false },
    };
    for (auto const& c : cases) {
        auto result = core::files::validate_save_name(c.name, c.kind);
        EXPECT_EQ(result.has_value(), c.passes) << c.name;
        // The error text is the same for every broken rule, so a caller cannot tell from it which
        // rule refused the name.
        if (!result) {
            EXPECT_EQ(result.error(), "保存文件名无效；请选择普通 PDF/CSV 文件名");
        }
    }
}

// ---------------------------------------------------------------------------
// Selection

class SaveSelection : public FilesTest {
protected:
    // Adds the two selection fields to the arguments that name the operation. The defaults form a
    // request that passes validation, so a test states just the field it wants to vary.
    Json select_request(std::string const& id, std::string const& generation, std::string filename = "report.pdf",
        std::string kind = "pdf")
    {
        auto request = args(id, generation);
        request["filename"] = filename;
        request["kind"] = kind;
        return request;
    }
};

TEST_F(SaveSelection, a_refused_proposed_name_opens_no_window_and_leaves_the_operation_as_it_was)
{
    // The proposed name "report" lacks an extension and is refused before the dialog service is
    // reached. The same id and generation then select successfully, which shows that this refusal,
    // unlike a bad name chosen in the window, does not use the operation up.
    auto [id, generation] = begin();
    EXPECT_EQ(message(call("native_select_save_target", select_request(id, generation, "report"))),
        "保存文件名无效；请选择普通 PDF/CSV 文件名");
    EXPECT_TRUE(dialogs->shown().empty());
    dialogs->script_save(framework::DialogEntry { folder.path() / "report.pdf" });
    EXPECT_EQ(record(call("native_select_save_target", select_request(id, generation)))["status"], "selected");
}

TEST_F(SaveSelection, an_unknown_kind_fails_in_the_argument_reader)
{
    // Kinds are case-sensitive: "PDF" is not "pdf". The prefix is compared because the end of the
    // message carries detail that this test does not pin down.
    auto [id, generation] = begin();
    auto answer = call("native_select_save_target", select_request(id, generation, "report.pdf", "PDF"));
    EXPECT_TRUE(message(answer).starts_with(framework::argument_errors::invalid_type("native_select_save_target", "kind", "")));
}

TEST_F(SaveSelection, the_window_is_described_as_documented_and_owned_by_the_calling_window)
{
    auto [id, generation] = begin();
    // The answer has to be in place before the call, since the selection waits for the window to
    // finish.
    dialogs->script_save(framework::DialogEntry { folder.path() / "成绩.csv" });
    auto selection = record(call("native_select_save_target", select_request(id, generation, "成绩.csv", "csv")));
    EXPECT_EQ(selection["status"], "selected");
    EXPECT_EQ(selection["name"], "成绩.csv");
    EXPECT_TRUE(is_canonical_v4(selection["ticket"]));
    auto shown = dialogs->shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].owner_label, "main");
    auto const& request = std::get<framework::SaveDialogRequest>(shown[0].request);
    EXPECT_EQ(request.title, "保存 Quillarium 文件（请选择新文件名）");
    EXPECT_EQ(request.proposed_name, "成绩.csv");
    ASSERT_EQ(request.filters.size(), 1u);
    EXPECT_EQ(request.filters[0].name, "csv");
    EXPECT_EQ(request.filters[0].extensions, std::vector<std::string> { "csv" });
    // A second selection is refused even though the first one succeeded: once a target is held,
    // the operation cannot go back to choosing. The state read below shows that the refused call
    // left the first target in place.
    EXPECT_EQ(message(call("native_select_save_target", select_request(id, generation, "成绩.csv", "csv"))),
        "文件操作已经领取，不能重复打开系统窗口");
    auto locked = lock_now();
    ASSERT_TRUE((*locked)->current);
    EXPECT_EQ((*locked)->current->phase, core::files::FilePhase::targetSelected);
    EXPECT_EQ((*locked)->current->save_target->target_path, folder.path() / "成绩.csv");
}

TEST_F(SaveSelection, tickets_differ_from_one_selection_to_the_next)
{
    // Both selections name the same path, so a difference between the tickets cannot come from the
    // target. The first operation is cancelled without a commit, which is why the name is still
    // free for the second.
    auto [id1, generation1, ticket1] = select(folder.path() / "a.pdf");
    call("native_cancel_file_operation", args(id1, generation1));
    auto [id2, generation2, ticket2] = select(folder.path() / "a.pdf");
    EXPECT_NE(ticket1, ticket2);
    EXPECT_TRUE(is_canonical_v4(ticket2));
}

TEST_F(SaveSelection, endings_without_a_usable_choice_end_the_operation)
{
    // Each script both prepares the folder and queues the window's answer. The folder is shared by
    // all cases and is not emptied between them, so the planted entries need names of their own.
    struct Case {
        char const* what;
        std::function<void(ScriptedDialogService&, std::filesystem::path const&)> script;
        std::string expected; // empty: a "cancelled" answer
    };
    // The dangling link counts as an existing target, which means the check must look at the link
    // itself: following it would find nothing and report the name as free. A bare "a.pdf" has an
    // empty parent path, so it fails earlier than a parent that is named but missing. The byte FF
    // can never occur in UTF-8, so that name cannot be turned into text at all.
    std::vector<Case> const cases {
        { "dismissed", [](auto& d, auto const&) { d.script_save(framework::DialogDismissed {}); }, "" },
        { "no answer", [](auto& d, auto const&) { d.script_close(); }, "系统文件窗口未返回结果" },
        { "remote url", [](auto& d, auto const&) { d.script_save(framework::DialogEntry { framework::DialogUrl { "https://x/a.pdf" } }); },
            "保存目标不是本地文件" },
        { "existing file", [](auto& d, auto const& f) { write_file(f / "old.pdf", "keep"); d.script_save(framework::DialogEntry { f / "old.pdf" }); },
            "目标已存在；请选择新文件名，应用不会覆盖已有文件" },
        { "dangling link", [](auto& d, auto const& f) { std::filesystem::create_symlink(f / "nowhere", f / "link.pdf"); d.script_save(framework::DialogEntry { f / "link.pdf" }); },
            "目标已存在；请选择新文件名，应用不会覆盖已有文件" },
        { "existing folder", [](auto& d, auto const& f) { std::filesystem::create_directory(f / "dir.pdf"); d.script_save(framework::DialogEntry { f / "dir.pdf" }); },
            "目标已存在；请选择新文件名，应用不会覆盖已有文件" },
        { "refused chosen name", [](auto& d, auto const& f) { d.script_save(framework::DialogEntry { f / "con.pdf" }); },
            "保存文件名无效；请选择普通 PDF/CSV 文件名" },
        { "wrong chosen kind", [](auto& d, auto const& f) { d.script_save(framework::DialogEntry { f / "a.csv" }); },
            "保存文件名无效；请选择普通 PDF/CSV 文件名" },
        { "no parent", [](auto& d, auto const&) { d.script_save(framework::DialogEntry { std::filesystem::path("a.pdf") }); },
            "目标文件夹无效" },
        { "missing parent", [](auto& d, auto const& f) { d.script_save(framework::DialogEntry { f / "missing" / "a.pdf" }); },
            "目标文件夹不可访问" },
        { "parent is a file", [](auto& d, auto const& f) { write_file(f / "plain", "x"); d.script_save(framework::DialogEntry { f / "plain" / "a.pdf" }); },
            "目标不是文件夹" },
        { "bad last component", [](auto& d, auto const& f) { d.script_save(framework::DialogEntry { f / "\xff.pdf" }); },
            "所选文件名无效" },
    };
    for (auto const& c : cases) {
        // Every case needs a fresh operation, because each of these endings consumes the one it
        // was given.
        auto [id, generation] = begin();
        c.script(*dialogs, folder.path());
        auto answer = call("native_select_save_target", select_request(id, generation));
        // A dismissed window is a normal answer with null ticket and name, not an error. Comparing
        // the raw JSON text also pins the order of the keys.
        if (c.expected.empty())
            EXPECT_EQ(framework::testing::json_of(answer),
                R"({"status":"cancelled","operationId":")" + id + R"(","ticket":null,"name":null})")
                << c.what;
        else
            EXPECT_EQ(message(answer), c.expected) << c.what;
        // A retry with valid arguments must be refused as no longer current. No dialog answer is
        // scripted for it, as the request should stop before a window opens.
        EXPECT_EQ(message(call("native_select_save_target", select_request(id, generation))),
            "文件操作已取消、过期或不属于当前代际")
            << c.what;
    }
    // Checked after the whole loop, so none of the later cases may have altered the file planted
    // by the "existing file" case either.
    EXPECT_EQ(read_file(folder.path() / "old.pdf"), bytes_of("keep"));
}

TEST_F(SaveSelection, a_file_url_names_a_local_target)
{
    auto [id, generation] = begin();
    // The URL's percent escape has to be decoded before the name is taken: "with%20space.pdf"
    // becomes "with space.pdf".
    dialogs->script_save(framework::DialogEntry { framework::DialogUrl { "file://" + (folder.path() / "with%20space.pdf").string() } });
    auto selection = record(call("native_select_save_target", select_request(id, generation)));
    EXPECT_EQ(selection["name"], "with space.pdf");
}

TEST_F(SaveSelection, cancelling_while_the_window_is_open_answers_at_once_and_the_late_answer_goes_nowhere)
{
    auto [id, generation] = begin();
    // The held window keeps the selection pending, so the call must run asynchronously or it would
    // block this thread before the cancel could be sent.
    dialogs->script_hold();
    auto pending = app->invoke_async("native_select_save_target", framework::JsonPayload { select_request(id, generation).dump() });
    // Waiting until the window is shown fixes the order: without it the cancel could arrive before
    // the selection had opened anything, and another path would be tested.
    ASSERT_TRUE(dialogs->wait_for_shown(1));
    EXPECT_EQ(record(call("native_cancel_file_operation", args(id, generation))), true);
    // The window is still unanswered here, so the selection can finish within the two seconds just
    // because the cancel wakes it.
    ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(message(pending.get()), "文件选择已取消");
    // False means that nobody took the late answer. The next operation then begins as generation
    // 2, so the abandoned window does not block it.
    EXPECT_FALSE(dialogs->answer_held_save(framework::DialogEntry { folder.path() / "late.pdf" }));
    EXPECT_EQ(begin().second, "2");
}

TEST_F(SaveSelection, the_deadline_passing_while_the_window_is_open_answers_expired)
{
    auto clock = std::make_shared<platform::FakeMonotonicClock>();
    // A fake clock makes the deadline independent of real time; the lifetime of 300 ms passes when
    // the test says so.
    start({ .timings = { .operation_lifetime = 300ms }, .clock = clock });
    auto [id, generation] = begin();
    dialogs->script_hold();
    auto pending = app->invoke_async("native_select_save_target", framework::JsonPayload { select_request(id, generation).dump() });
    ASSERT_TRUE(dialogs->wait_for_shown(1));
    // The clock moves by exactly the lifetime, so reaching the deadline already counts as expired.
    // It moves after the window is shown, so the expiry happens during the wait and not before it.
    clock->advance(300ms);
    EXPECT_EQ(message(pending.get()), "文件选择已过期");
}

// ---------------------------------------------------------------------------
// Commit

TEST_F(FilesTest, a_commit_saves_the_document_under_the_chosen_name_and_uses_the_ticket_up)
{
    auto [id, generation, ticket] = select(folder.path() / "report.pdf");
    auto document = make_pdf(5000);
    auto receipt = record(commit(id, generation, ticket, base64(document)));
    // The whole object is compared, so a field added to the receipt or missing from it fails the
    // test, not just a wrong value.
    EXPECT_EQ(receipt.dump(), Json({ { "status", "saved" }, { "operationId", id }, { "name", "report.pdf" },
                                       { "byteLength", document.size() }, { "sha256", codec::sha256_hex(document) } })
                                  .dump());
    // The repeat is answered as an operation that is no longer current, not as a bad ticket: a
    // successful commit ends the operation itself. The file is read afterwards to show that the
    // repeat did not disturb it.
    EXPECT_EQ(message(commit(id, generation, ticket, base64(document))), "文件操作已取消、过期或不属于当前代际");
    EXPECT_EQ(read_file(folder.path() / "report.pdf"), document);
    // Listing the folder shows that no temporary file remains beside the document.
    EXPECT_EQ(folder.names(), std::vector<std::string> { "report.pdf" });
    EXPECT_EQ(begin().second, "2");
}

TEST_F(FilesTest, the_receipt_keeps_its_key_order)
{
    auto [id, generation, ticket] = select(folder.path() / "r.csv", SaveKind::csv);
    // The text is taken unparsed, because key order is a property of the serialized answer and may
    // be lost in a parsed object. The content "a,b\n" is four bytes, which gives the byteLength of
    // 4.
    auto text = framework::testing::json_of(commit(id, generation, ticket, base64(bytes_of("a,b\n"))));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"status":"saved","operationId":")" + id + R"(","name":"r.csv","byteLength":4,"sha256":")"
            + codec::sha256_hex(bytes_of("a,b\n")) + R"("})");
}

TEST_F(FilesTest, a_wrong_ticket_keeps_the_target_for_the_right_one)
{
    // None of the four refusals may consume the ticket, so the last commit must still succeed. The
    // first ticket is well formed but unknown, and the second is a version 1 UUID. Generation "01"
    // is refused as malformed because of its leading zero, while "7" is well formed and simply not
    // the current one.
    auto [id, generation, ticket] = select(folder.path() / "report.pdf");
    auto document = base64(make_pdf(100));
    EXPECT_EQ(message(commit(id, generation, new_id(), document)), "保存票据无效或已使用");
    EXPECT_EQ(message(commit(id, generation, "6ba7b810-9dad-11d1-80b4-00c04fd430c8", document)), "保存票据无效或已使用");
    EXPECT_EQ(message(commit(id, "01", ticket, document)), "操作代际无效");
    EXPECT_EQ(message(commit(id, "7", ticket, document)), "文件操作已取消、过期或不属于当前代际");
    EXPECT_EQ(record(commit(id, generation, ticket, document))["status"], "saved");
}

TEST_F(FilesTest, commit_before_a_selection_refuses_without_ending_the_operation)
{
    auto [id, generation] = begin();
    // "AAAA" is valid Base64, so the refusal comes from the state of the operation and not from
    // the content. The cancel answering true proves that the operation was still there to be
    // cancelled.
    EXPECT_EQ(message(commit(id, generation, new_id(), "AAAA")), "保存操作已取消或过期");
    EXPECT_EQ(record(call("native_cancel_file_operation", args(id, generation))), true);
}

TEST_F(FilesTest, commit_from_another_window_changes_nothing)
{
    auto [id, generation, ticket] = select(folder.path() / "report.pdf");
    Json request = args(id, generation);
    request["ticket"] = ticket;
    request["contentBase64"] = base64(make_pdf(100));
    EXPECT_EQ(message(call("native_commit_save", request, { .window_label = "other" })), "仅 Quillarium 主窗口可执行文件操作");
    // With both the generation and the later fields absent, the error names "generation", so this
    // also pins which missing argument is reported first.
    EXPECT_EQ(message(call("native_commit_save", Json { { "operationId", id } })),
        framework::argument_errors::missing_key("native_commit_save", "generation"));
    // A number in place of the text fails while the arguments are read, before the operation is
    // touched. That is why restoring the content is enough for the final commit to succeed with
    // the same ticket.
    request["contentBase64"] = 5;
    EXPECT_TRUE(message(call("native_commit_save", request))
                    .starts_with(framework::argument_errors::invalid_type("native_commit_save", "contentBase64", "")));
    request["contentBase64"] = base64(make_pdf(100));
    EXPECT_EQ(record(call("native_commit_save", request))["status"], "saved");
}

TEST_F(FilesTest, refused_content_ends_the_operation_and_writes_nothing)
{
    auto const pdf = make_pdf(3000);
    auto const valid = base64(pdf);
    std::string const escaped = R"(\u0059WJj)"; // legal JSON for "YWJj", which is "abc"
    struct {
        char const* what;
        SaveKind kind;
        std::string content;
        // Base64 must be in its one canonical form. "YQ==" is "a", but in "YR==" the R is 17,
        // binary 010001, and its four unused low bits are not zero; in "YWJ=" the J is 9, binary
        // 001001, with two unused bits that should be zero. The CSV bytes C3 28 are not UTF-8,
        // because C3 must be followed by a continuation byte. The explicit length 3 keeps the zero
        // byte inside the string.
        std::string expected;
    } const cases[] = {
        { "space", SaveKind::pdf, valid.substr(0, 8) + " " + valid.substr(8), "文件编码无效" },
        { "line break", SaveKind::pdf, valid.substr(0, 76) + "\n" + valid.substr(76), "文件编码无效" },
        { "missing padding", SaveKind::csv, "YQ", "文件编码无效" },
        { "low bits set", SaveKind::csv, "YR==", "文件编码无效" },
        { "low bits set, one pad", SaveKind::csv, "YWJ=", "文件编码无效" },
        { "padding inside", SaveKind::csv, "YQ==YQ==", "文件编码无效" },
        { "url alphabet", SaveKind::csv, "-_-_", "文件编码无效" },
        { "empty", SaveKind::pdf, "", "文件为空或超过 32 MiB" },
        { "empty csv", SaveKind::csv, "", "文件为空或超过 32 MiB" },
        { "csv with a zero byte", SaveKind::csv, base64(bytes_of(std::string("a\0b", 3))), "PDF/UTF-8 CSV 内容无效" },
        { "csv not utf-8", SaveKind::csv, base64({ 'a', 0xC3, 0x28 }), "PDF/UTF-8 CSV 内容无效" },
        { "pdf without header", SaveKind::pdf, base64(bytes_of("%%EOF")), "PDF/UTF-8 CSV 内容无效" },
        { "pdf marker too early", SaveKind::pdf, base64(make_pdf(100, 2048)), "PDF/UTF-8 CSV 内容无效" },
        { "pdf without marker", SaveKind::pdf, base64(bytes_of("%PDF-1.7 no end")), "PDF/UTF-8 CSV 内容无效" },
    };
    for (auto const& c : cases) {
        auto const name = c.kind == SaveKind::pdf ? "doc.pdf" : "doc.csv";
        auto [id, generation, ticket] = select(folder.path() / name, c.kind);
        EXPECT_EQ(message(commit(id, generation, ticket, c.content)), c.expected) << c.what;
        // Unlike a wrong ticket, refused content ends the operation: even well-encoded content
        // sent with the right ticket comes too late.
        EXPECT_EQ(message(commit(id, generation, ticket, valid)), "文件操作已取消、过期或不属于当前代际") << c.what;
        EXPECT_TRUE(folder.names().empty()) << c.what;
    }
    // A JSON escape is unescaped before the Base64 rules judge the text.
    auto [id, generation, ticket] = select(folder.path() / "esc.csv", SaveKind::csv);
    Json request = args(id, generation);
    request["ticket"] = ticket;
    auto text = request.dump();
    // The field is spliced into the text just before the closing brace, since putting it in the
    // Json object would make dump escape the backslash again and the escape would never reach the
    // reader as one. The comma is correct because the object already has members.
    text.insert(text.size() - 1, R"(,"contentBase64":")" + escaped + R"(")");
    auto answer = app->invoke("native_commit_save", text);
    EXPECT_EQ(record(answer)["byteLength"], 3);
}

TEST_F(FilesTest, a_pdf_may_end_with_up_to_2047_bytes_after_its_marker)
{
    auto [id, generation, ticket] = select(folder.path() / "tail.pdf");
    // This is the accepted side of the limit; the same document with 2048 bytes after the marker
    // is among the refused contents above.
    auto document = make_pdf(100, 2047);
    EXPECT_EQ(record(commit(id, generation, ticket, base64(document)))["byteLength"], document.size());
}

TEST_F(FilesTest, the_longest_base64_text_reaches_decoding_and_one_more_character_does_not)
{
    // The limit is the Base64 length of 32 MiB: 33,554,432 bytes need 11,184,811 groups of three,
    // and four characters for each group give 44,739,244. The final '!' is outside the alphabet,
    // so the encoding error proves that a text of this length got as far as decoding.
    std::string text(44'739'244, 'A');
    text.back() = '!';
    auto [id, generation, ticket] = select(folder.path() / "big.pdf");
    EXPECT_EQ(message(commit(id, generation, ticket, text)), "文件编码无效");
    // The text still contains the '!', yet the answer is about size, so the length is checked
    // before any decoding. This refusal also ends the operation, as the commit of "AAAA" shows.
    text.push_back('A');
    auto [id2, generation2, ticket2] = select(folder.path() / "big.pdf");
    EXPECT_EQ(message(commit(id2, generation2, ticket2, text)), "文件超过大小限制");
    EXPECT_EQ(message(commit(id2, generation2, ticket2, "AAAA")), "文件操作已取消、过期或不属于当前代际");
    EXPECT_TRUE(folder.names().empty());
}

TEST_F(FilesTest, a_32_mib_document_is_saved_whole)
{
    auto document = make_pdf(33'554'432);
    // The fixture adds one byte after the marker here, giving 33,554,433 bytes; removing it lands
    // exactly on the limit.
    ASSERT_EQ(document.size(), 33'554'433u);
    document.pop_back(); // exactly 32 MiB, ending in the marker
    auto [id, generation, ticket] = select(folder.path() / "max.pdf");
    auto receipt = record(commit(id, generation, ticket, base64(document)));
    EXPECT_EQ(receipt["byteLength"], 33'554'432);
    EXPECT_EQ(receipt["sha256"], codec::sha256_hex(document));
    EXPECT_EQ(read_file(folder.path() / "max.pdf"), document);

    // One byte over the limit, 33,554,433 bytes, is exactly 11,184,811 groups of three and encodes
    // to 44,739,244 characters, the longest text allowed. The length check on the text therefore
    // lets it through, and the count of decoded bytes has to refuse it.
    document.push_back('\n');
    auto [id2, generation2, ticket2] = select(folder.path() / "over.pdf");
    EXPECT_EQ(message(commit(id2, generation2, ticket2, base64(document))), "文件为空或超过 32 MiB");
}

TEST_F(FilesTest, an_existing_target_is_never_touched)
{
    struct {
        char const* what;
        std::function<void(std::filesystem::path const&)> plant;
        std::string expected;
    } const cases[] = {
        { "file created after the selection", [](auto const& f) { write_file(f / "t.pdf", "theirs"); },
            "目标已存在或被其他操作创建；未覆盖文件" },
        { "link planted at the target", [](auto const& f) {
             write_file(f / "victim", "theirs");
             std::filesystem::create_symlink(f / "victim", f / "t.pdf"); },
            "目标已存在或被其他操作创建；未覆盖文件" },
        { "dangling link planted at the target", [](auto const& f) { std::filesystem::create_symlink(f / "victim-gone", f / "t.pdf"); },
            "目标已存在或被其他操作创建；未覆盖文件" },
    };
    for (auto const& c : cases) {
        TemporaryFolder here;
        auto [id, generation, ticket] = select(here.path() / "t.pdf");
        // The entry appears after the selection has already found the name free, so the commit
        // must check again and cannot rely on the earlier result.
        c.plant(here.path());
        auto before = here.names();
        EXPECT_EQ(message(commit(id, generation, ticket, base64(make_pdf(200)))), c.expected) << c.what;
        // The listing must be identical, which rules out a temporary file left behind as well as a
        // planted entry removed.
        EXPECT_EQ(here.names(), before) << c.what;
        // The victim exists just in the case with the live link. Its content must be unchanged,
        // since writing through the link would have replaced it.
        if (std::filesystem::exists(here.path() / "victim")) {
            EXPECT_EQ(read_file(here.path() / "victim"), bytes_of("theirs"));
        }
        // A planted link is skipped here because reading it would follow it, and the dangling one
        // leads nowhere.
        if (!std::filesystem::is_symlink(here.path() / "t.pdf")) {
            EXPECT_EQ(read_file(here.path() / "t.pdf"), bytes_of("theirs"));
        }
    }
}

TEST_F(FilesTest, a_folder_swapped_for_a_link_is_refused)
{
    auto const original = folder.path() / "chosen";
    auto const elsewhere = folder.path() / "elsewhere";
    std::filesystem::create_directory(original);
    std::filesystem::create_directory(elsewhere);
    auto [id, generation, ticket] = select(original / "t.pdf");
    // After the rename the selected path still leads to a folder, but to a different one. The
    // commit must therefore compare the folder's identity with the one selected, as a test for
    // mere existence would pass.
    std::filesystem::rename(original, folder.path() / "moved");
    std::filesystem::create_directory_symlink(elsewhere, original);
    EXPECT_EQ(message(commit(id, generation, ticket, base64(make_pdf(200)))), "目标文件夹已变化，请重新选择");
    // Both folders stay empty: the commit neither follows the link nor writes into the original
    // folder at its new place.
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    EXPECT_TRUE(std::filesystem::is_empty(folder.path() / "moved"));
}

TEST_F(FilesTest, a_parent_swapped_for_a_link_while_commits_run_never_puts_a_saved_file_elsewhere)
{
    // "parent" trades places with "decoy", a link to another folder that holds a
    // "chosen" of its own, over and over while the commits run.
    auto const base = folder.path();
    std::filesystem::create_directories(base / "parent" / "chosen");
    std::filesystem::create_directories(base / "other" / "chosen");
    std::filesystem::create_directory_symlink(base / "other", base / "decoy");
    auto const parent = base / "parent";
    auto const decoy = base / "decoy";
    // RENAME_EXCHANGE swaps the two names in one atomic step, so "parent" exists at every moment
    // and is either the real folder or the link. Two ordinary renames would leave a gap in which
    // commits fail merely because the path is missing.
    auto const exchange = [&] { ASSERT_EQ(::renameat2(AT_FDCWD, parent.c_str(), AT_FDCWD, decoy.c_str(), RENAME_EXCHANGE), 0); };

    // Guards the exchange and the swapped flag together, so the flag always tells which way round
    // the names are when the lock is free.
    std::mutex arrangement;
    bool swapped = false;
    std::atomic<bool> stop = false;
    std::thread swapper([&] {
        while (!stop) {
            std::lock_guard lock(arrangement);
            exchange();
            swapped = !swapped;
        }
    });
    // Must run with the lock held or after the swapper has joined, since it reads and writes the
    // flag and may exchange the names itself.
    auto const restore = [&] {
        if (swapped)
            exchange();
        swapped = false;
    };

    auto const document = make_pdf(300);
    auto const text = base64(document);
    std::vector<std::string> saved;
    for (int i = 0; i < 400; ++i) {
        std::string const name = "t" + std::to_string(i) + ".pdf";
        std::tuple<std::string, std::string, std::string> selected;
        {
            // Selected while the folder is where it belongs.
            std::lock_guard lock(arrangement);
            restore();
            // Selecting without the lock could pick the "chosen" folder behind the link, and a
            // commit there would then be legitimate and spoil the final check.
            selected = select(parent / "chosen" / name);
        }
        auto const& [id, generation, ticket] = selected;
        // The lock has been released by now, so the swapper can exchange the folders at any point
        // of the commit. That race is what the loop repeats 400 times.
        auto answer = commit(id, generation, ticket, text);
        if (framework::testing::json_of(answer)) {
            EXPECT_EQ(record(answer)["name"], name);
            saved.push_back(name);
        } else {
            // Losing the race may produce just this answer. Any other error, or a save that went
            // elsewhere, fails the test.
            EXPECT_EQ(message(answer), "目标文件夹已变化，请重新选择");
        }
    }
    stop = true;
    swapper.join();
    // The swapper has ended, so no lock is needed. The names must be put back before the checks,
    // which reach the real folder through "parent".
    restore();

    EXPECT_TRUE(std::filesystem::is_empty(base / "other" / "chosen"));
    // Without at least one success the loop below would check nothing and the test would pass on
    // refusals alone.
    EXPECT_FALSE(saved.empty());
    for (auto const& name : saved)
        EXPECT_EQ(read_file(parent / "chosen" / name), document) << name;
    // Equal counts mean that refused commits left neither a document nor a temporary file in the
    // real folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(parent / "chosen"), {}), static_cast<long>(saved.size()));
}

TEST_F(FilesTest, a_folder_that_is_gone_is_refused)
{
    auto const chosen = folder.path() / "chosen";
    std::filesystem::create_directory(chosen);
    auto [id, generation, ticket] = select(chosen / "t.pdf");
    std::filesystem::remove(chosen);
    EXPECT_EQ(message(commit(id, generation, ticket, base64(make_pdf(200)))), "目标文件夹已变化，请重新选择");
}

TEST_F(FilesTest, a_failing_step_ends_the_operation_and_leaves_no_temporary_file)
{
    // The Move step is the dividing line. A failure up to and including it leaves no target, and
    // the message says nothing was saved; a failure after it leaves the complete document in
    // place, and the message asks the user to check the location instead of claiming that the save
    // failed.
    struct {
        SaveStep step;
        std::string expected;
        bool target_exists;
    } const cases[] = {
        { SaveStep::OpenFolder, "目标文件夹已变化，请重新选择", false },
        { SaveStep::CreateTemporary, "无法创建临时保存文件", false },
        { SaveStep::Write, "写入失败，未保存完整文件", false },
        { SaveStep::Flush, "文件同步失败，未确认保存", false },
        { SaveStep::MakeNormal, "目标已存在或保存失败，未覆盖已有文件", false },
        { SaveStep::Move, "目标已存在或保存失败，未覆盖已有文件", false },
        { SaveStep::SyncFolder, "文件可能已写入但回读失败，请核对所选位置", true },
        { SaveStep::Rewind, "文件可能已写入但回读失败，请核对所选位置", true },
        { SaveStep::ReadBack, "文件可能已写入但回读失败，请核对所选位置", true },
    };
    for (auto const& c : cases) {
        TemporaryFolder here;
        auto [id, generation, ticket] = select(here.path() / "t.pdf");
        files->fail(c.step);
        auto document = make_pdf(4000);
        EXPECT_EQ(message(commit(id, generation, ticket, base64(document))), c.expected) << int(c.step);
        // Clears the injected failure so that the next case meets just its own.
        files->reset();
        EXPECT_FALSE(here.holds_temporary_file()) << int(c.step);
        EXPECT_EQ(std::filesystem::exists(here.path() / "t.pdf"), c.target_exists) << int(c.step);
        // Even when the answer is an error, a target that exists must hold the full content, never
        // a part of it.
        if (c.target_exists) {
            EXPECT_EQ(read_file(here.path() / "t.pdf"), document);
        }
        EXPECT_EQ(message(commit(id, generation, ticket, base64(document))), "文件操作已取消、过期或不属于当前代际");
    }
}

TEST_F(FilesTest, a_move_that_fails_sets_the_temporary_mode_back)
{
    auto [id, generation, ticket] = select(folder.path() / "t.pdf");
    files->fail(SaveStep::Move);
    EXPECT_EQ(message(commit(id, generation, ticket, base64(make_pdf(100)))), "目标已存在或保存失败，未覆盖已有文件");
    // MakeNormal has already run when Move fails, so the count of one shows that the temporary
    // mode was restored on the way out.
    EXPECT_EQ(files->calls(SaveStep::MakeTemporary), 1u);
}

TEST_F(FilesTest, another_process_creating_the_name_just_before_the_move_wins)
{
    auto [id, generation, ticket] = select(folder.path() / "t.pdf");
    auto const target = folder.path() / "t.pdf";
    // The file appears after every earlier check has passed, so the move itself must refuse to
    // replace an existing name. A check followed by a plain rename would overwrite it here.
    files->before(SaveStep::Move, [&] { write_file(target, "theirs"); });
    EXPECT_EQ(message(commit(id, generation, ticket, base64(make_pdf(100)))), "目标已存在或保存失败，未覆盖已有文件");
    EXPECT_EQ(read_file(target), bytes_of("theirs"));
    EXPECT_EQ(folder.names(), std::vector<std::string> { "t.pdf" });
}

TEST_F(FilesTest, the_deadline_is_checked_before_and_after_writing)
{
    auto clock = std::make_shared<platform::FakeMonotonicClock>();
    start({ .clock = clock });
    // An expiry before writing starts and one after the data is written have different messages.
    // An empty expectation marks the control case: no jump is installed and the save must succeed,
    // so its step is not used.
    struct {
        SaveStep jump_before;
        std::string expected;
    } const cases[] = {
        { SaveStep::CreateTemporary, "" },
        { SaveStep::EntryStatus, "保存操作已取消或过期，未开始文件写入" },
        { SaveStep::Flush, "保存操作已取消或过期，未创建正式文件" },
    };
    for (auto const& c : cases) {
        auto [id, generation, ticket] = select(folder.path() / "t.pdf");
        if (!c.expected.empty()) {
            // The jump of 181 seconds carries the clock past the operation's deadline. The clock
            // is never set back; the next case works because its operation begins at the later
            // time.
            files->before(c.jump_before, [&] { clock->advance(181s); });
            EXPECT_EQ(message(commit(id, generation, ticket, base64(make_pdf(100)))), c.expected);
        } else {
            EXPECT_EQ(record(commit(id, generation, ticket, base64(make_pdf(100))))["status"], "saved");
            std::filesystem::remove(folder.path() / "t.pdf");
        }
        files->reset();
        // Holds for all three cases, because the control case removes its own document first.
        // After the jump before Flush it shows that data already written to the temporary file was
        // discarded.
        EXPECT_TRUE(folder.names().empty());
    }
}

TEST_F(FilesTest, a_read_back_that_differs_is_reported_and_the_file_stays)
{
    auto [id, generation, ticket] = select(folder.path() / "t.pdf");
    auto const target = folder.path() / "t.pdf";
    // By the time of Rewind the document already stands under its final name, so it can be opened
    // by path and changed between the write and the read-back.
    files->before(SaveStep::Rewind, [&] {
        int fd = ::open(target.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "X", 1, 20), 1);
        ::close(fd);
    });
    // The answer says that verification failed, which differs from the one given when reading back
    // is itself impossible. The file is left for the user to inspect and is not deleted.
    EXPECT_EQ(message(commit(id, generation, ticket, base64(make_pdf(100)))), "文件可能已写入但校验失败，请核对所选位置");
    EXPECT_TRUE(std::filesystem::exists(target));
}

TEST_F(FilesTest, a_read_back_is_compared_chunk_by_chunk_to_its_end)
{
    // Two and a half chunks: a change past the first chunk, a longer file and a
    // shorter one must each be found.
    auto const document = make_pdf(core::files::file_limits::read_back_chunk_bytes * 5 / 2);
    auto const size = static_cast<off_t>(document.size());
    // Writing one byte at offset size makes the file one byte longer, and truncating to size - 1
    // makes it one byte shorter. The read-back must therefore compare the end of the file as well
    // as the bytes in each chunk.
    struct {
        char const* name;
        std::function<void(int fd)> change;
    } const cases[] = {
        { "a byte in the last chunk", [&](int fd) { ASSERT_EQ(::pwrite(fd, "X", 1, size - 100), 1); } },
        { "a byte beyond the end", [&](int fd) { ASSERT_EQ(::pwrite(fd, "X", 1, size), 1); } },
        { "a byte short", [&](int fd) { ASSERT_EQ(::ftruncate(fd, size - 1), 0); } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const target = folder.path() / "t.pdf";
        auto [id, generation, ticket] = select(target);
        files->before(SaveStep::Rewind, [&] {
            int fd = ::open(target.c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            c.change(fd);
            ::close(fd);
        });
        EXPECT_EQ(message(commit(id, generation, ticket, base64(document))), "文件可能已写入但校验失败，请核对所选位置");
        // The hook holds references to variables of this iteration, so it must be dropped before
        // they go out of scope, and before the next case saves to the same name.
        files->reset();
        std::filesystem::remove(target);
    }
    auto [id, generation, ticket] = select(folder.path() / "t.pdf");
    // The same document without interference is saved, so the three errors come from the changes
    // and not from its size.
    EXPECT_EQ(record(commit(id, generation, ticket, base64(document)))["status"], "saved");
}

TEST_F(FilesTest, temporary_names_that_all_exist_give_up_after_the_last_try)
{
    // A random source that repeats one pattern draws the same name every time.
    auto pattern = std::make_shared<platform::PatternRandomSource>(std::vector<std::uint8_t> { 7 });
    files = std::make_shared<platform::FaultySaveFileSystem>(platform::MoveMethod::RenameNoReplace, platform::TemporaryMethod::Named);
    start({ .random = pattern });
    auto [id, generation, ticket] = select(folder.path() / "t.pdf");
    // The pattern yields the byte 7 each time, which picks the letter at index 7 for all six
    // places. The test can thus work out the name in advance and occupy it.
    std::string const taken = std::string(platform::temporary_name_prefix) + std::string(6, platform::temporary_name_alphabet[7]);
    write_file(folder.path() / taken, "theirs");
    EXPECT_EQ(message(commit(id, generation, ticket, base64(make_pdf(100)))), "无法创建临时保存文件");
    // Giving up must not remove or reuse the colliding file, which belongs to someone else.
    EXPECT_EQ(folder.names(), std::vector<std::string> { taken });
}

TEST_F(FilesTest, a_named_save_sweeps_only_what_killed_saves_of_ours_left_in_its_folder)
{
    files = std::make_shared<platform::FaultySaveFileSystem>(platform::MoveMethod::RenameNoReplace, platform::TemporaryMethod::Named);
    start({});
    auto const ours = [](char c) { return std::string(platform::temporary_name_prefix) + std::string(6, c); };
    auto const at = [&](std::string const& name) { return folder.path() / name; };
    // Times are set relative to the real clock, not a fake one, because they are compared with
    // file times. AT_SYMLINK_NOFOLLOW ages a link itself and not the file it points to.
    auto const age = [&](std::string const& name, std::chrono::seconds ago) {
        struct timespec const when { std::time(nullptr) - ago.count(), 0 };
        struct timespec const times[2] { when, when };
        ASSERT_EQ(::utimensat(AT_FDCWD, at(name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
    };
    // The age is set last because writing the file would refresh its modification time. The mode
    // is set explicitly so that the process umask has no influence on it.
    auto const leave = [&](std::string const& name, ::mode_t mode, std::chrono::seconds ago) {
        write_file(at(name), "left over");
        ::chmod(at(name).c_str(), mode);
        age(name, ago);
    };
    bool const root = ::geteuid() == 0;
    std::string const outside = "outside.pdf";

    // A leftover is removed if its name is the prefix plus exactly six letters, it is a regular
    // file of this user with mode 0600, it is old enough and no one holds a lock on it. The first
    // case meets every condition; the others each miss at least one and must survive.
    struct {
        std::string what;
        std::string name;
        bool removed;
    } const cases[] = {
        { "ours and old", ours('a'), true },
        { "ours but young", ours('b'), false },
        { "ours but held by a live save", ours('c'), false },
        { "the old name of other programs", ".tmpdddddd", false },
        { "one letter more than ours", ours('e') + "e", false },
        { "another mode", ours('f'), false },
        { "a link to an old file of ours", ours('g'), false },
        { "a folder", ours('h'), false },
        { "another owner", ours('i'), false },
    };
    leave(ours('a'), 0600, 1h);
    leave(ours('b'), 0600, 0s);
    leave(ours('c'), 0600, 1h);
    leave(".tmpdddddd", 0600, 1h);
    leave(ours('e') + "e", 0600, 1h);
    leave(ours('f'), 0644, 1h);
    // The file behind the link is itself old and has mode 0600, so a sweep that followed links
    // would take the link for a leftover.
    leave(outside, 0600, 1h);
    std::filesystem::create_symlink(at(outside), at(ours('g')));
    age(ours('g'), 1h);
    std::filesystem::create_directory(at(ours('h')));
    ::chmod(at(ours('h')).c_str(), 0600);
    age(ours('h'), 1h);
    leave(ours('i'), 0600, 1h);
    // Changing the owner needs root. For other users the file remains their own and is rightly
    // swept, so the case is skipped in the loop below.
    if (root) {
        ASSERT_EQ(::chown(at(ours('i')).c_str(), 4242, 4242), 0);
    }
    // The lock stands for a save still in progress. flock belongs to the open file description, so
    // it conflicts with a separate open of the file even within the same process. It is held until
    // the commit has finished.
    int const live = ::open(at(ours('c')).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(::flock(live, LOCK_EX), 0);

    auto [id, generation, ticket] = select(at("t.pdf"));
    EXPECT_EQ(record(commit(id, generation, ticket, base64(make_pdf(100))))["status"], "saved");
    ::close(live);
    for (auto const& c : cases) {
        if (c.what == "another owner" && !root)
            continue;
        // symlink_status examines the entry itself, so the link is judged by its own presence and
        // not by that of its target.
        EXPECT_EQ(!std::filesystem::exists(std::filesystem::symlink_status(at(c.name))), c.removed) << c.what;
    }
    EXPECT_EQ(read_file(at(outside)), bytes_of("left over"));
    EXPECT_TRUE(std::filesystem::exists(at("t.pdf")));
}

// The commit writes each slice of a large document as soon as it is decoded; its
// answers stay those of checking the whole content first and writing after.
TEST_F(FilesTest, a_document_written_while_it_is_decoded_answers_as_if_checked_whole_first)
{
    auto clock = std::make_shared<platform::FakeMonotonicClock>();
    start({ .clock = clock });
    // Several slices of text, the last one spoilt for the cases that need it.
    auto const document = make_pdf(3 * 1024 * 1024);
    auto const valid = base64(document);
    auto spoilt = valid;
    // The eighth character from the end lies before the last group of four, so it is an error in
    // the alphabet and not in the padding, and it is found after the earlier slices have been
    // decoded.
    spoilt[spoilt.size() - 8] = '*';
    // The content is held by reference to avoid copying several megabytes for each case; both
    // strings outlive the table. The first two cases set the order of answers: a failed write or a
    // changed folder is held back until the rest is decoded, and a content error found later takes
    // its place. An expiry during the slices is reported as if no writing had started.
    struct {
        char const* what;
        std::function<void()> fault;
        std::string const& content;
        std::string expected;
    } const cases[] = {
        { "a write fails, a later slice is not base64", [&] { files->fail(SaveStep::Write); }, spoilt, "文件编码无效" },
        { "the folder changed, a later slice is not base64", [&] { files->fail(SaveStep::OpenFolder); }, spoilt,
            "文件编码无效" },
        { "a write fails", [&] { files->fail(SaveStep::Write); }, valid, "写入失败，未保存完整文件" },
        { "the operation expires while the slices come", [&] { files->before(SaveStep::Write, [&] { clock->advance(181s); }); },
            valid, "保存操作已取消或过期，未开始文件写入" },
    };
    for (auto const& c : cases) {
        TemporaryFolder here;
        auto [id, generation, ticket] = select(here.path() / "t.pdf");
        c.fault();
        EXPECT_EQ(message(commit(id, generation, ticket, c.content)), c.expected) << c.what;
        files->reset();
        // Slices may already have been written when the error is found, so an empty folder shows
        // that the partial temporary file was discarded.
        EXPECT_TRUE(here.names().empty()) << c.what;
    }
    auto [id, generation, ticket] = select(folder.path() / "t.pdf");
    auto const receipt = record(commit(id, generation, ticket, valid));
    EXPECT_EQ(receipt["sha256"], codec::sha256_hex(document));
    // More than one Write call confirms that the document really went out in slices; a single
    // write would leave the cases above without the overlap they test.
    EXPECT_GT(files->calls(SaveStep::Write), 1u);
    EXPECT_EQ(read_file(folder.path() / "t.pdf"), document);
}
