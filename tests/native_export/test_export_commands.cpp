// The twelve commands through the real dispatcher: first as this platform builds
// the broker (no host, platform 2), then with operations a host would have begun.

#include "export_fixture.hpp"

#include "apps/teacher/context_builder.hpp"
#include "apps/teacher/run.hpp"
#include "assets/embedded_assets.hpp"
#include "framework/testing/scripted_dialog.hpp"

#include <gtest/gtest.h>

using namespace export_test;
using framework::testing::TestApp;

namespace {

// Expected answer of a refused export command. The tests compare whole JSON values, so an
// additional or absent key fails a case just as a wrong message does.
Json export_error(std::string const& code, std::string const& message, bool may_have)
{
    return { { "error", { { "code", code }, { "message", message }, { "mayHaveExported", may_have } } } };
}

// Share errors carry more than export errors: the version, the family and the key of the
// operation. The id and generation stay null when no operation was found, and are passed only
// where the test has begun one, as in the busy case further down.
Json share_error(std::string const& code, std::string const& message, bool may_have, Json id = nullptr,
    Json generation = nullptr)
{
    return { { "error",
        { { "version", 1 }, { "family", "share" }, { "code", code }, { "message", message }, { "operationId", id },
            { "generation", generation }, { "mayHaveShared", may_have } } } };
}

// A failure to read the arguments is a plain text under "error", not an object with a code. That
// difference in shape shows whether a call was refused while its arguments were read or later by
// the command itself.
Json argument_error(std::string const& text) { return { { "error", text } }; }

// One message covers a wrong version, a nil id, a foreign window and an unknown pair, so cases
// with this text differ only in their mayHave flag.
const std::string export_invalid = "导出操作无效或已失效";
const std::string export_unsupported = "当前设备的受保护文件导出尚未启用";
const std::string share_invalid = "本次分享参数无效或会话已失效";
const std::string share_unsupported = "当前设备的系统分享候选尚未启用";

// Both families answer this same object, with version 2 even for share, whose own requests carry
// version 1. The ttlMs of 180000 is the time a newly begun operation reports as left in the status
// test below.
Json capabilities()
{
    return { { "version", 2 }, { "platform", "windows" }, { "implemented", false }, { "supported", false },
        { "hardwareValidated", false }, { "formats", { "pdf", "csv" } }, { "maxBytes", 33554432 }, { "ttlMs", 180000 } };
}

// The title has to belong to the kind: "document" is accepted for a pdf, while "roster" with kind
// pdf is refused as an invalid argument.
Json pdf_document() { return { { "kind", "pdf" }, { "title", "document" } }; }

// Arguments of export status and cancel, flat at the top level. The default pair is the one the
// receipts below expect from a plain app.begin. Used for prepare, the same object serves as a
// request that lacks contentBase64.
Json key_args(std::string const& id = id_a, std::string const& generation = id_b, int version = 2)
{
    return { { "version", version }, { "operationId", id }, { "generation", generation } };
}

// The share counterpart of key_args: everything sits inside one "request" argument, and the valid
// version is 1 instead of 2.
Json share_key(std::string const& id = id_a, std::string const& generation = id_b, int version = 1)
{
    return { { "request", { { "version", version }, { "family", "share" }, { "operationId", id }, { "generation", generation } } } };
}

// One call and its whole expected answer. The window is the label the call claims to come from,
// and the name is printed on a mismatch, since all rows share one assertion.
struct Case {
    std::string name;
    std::string command;
    std::string args; // JSON text, so that repeated keys can be written
    std::string window;
    Json expected;
};

// Turns a JSON value into the form Case::args holds. Rows with a repeated key are written as raw
// text instead, because a JSON object keeps a key once.
std::string text(Json const& json) { return json.dump(); }

// Builds the table in two parts: calls that mostly come from "main", then every command again from
// three other labels. The request texts are made once and used in both parts, so the same request
// gets two answers that differ only through the window.
std::vector<Case> platform_cases()
{
    // This request and the five after it are well formed, with a valid version and ids that are
    // not nil. What stops them is therefore the platform, the host gate or the window, not their
    // content.
    auto const begin = text({ { "version", 2 }, { "operationId", id_a }, { "document", pdf_document() } });
    auto const prepare = text({ { "version", 2 }, { "operationId", id_a }, { "generation", id_b }, { "contentBase64", "JVBERi0=" } });
    auto const present = text({ { "version", 2 }, { "operationId", id_a }, { "generation", id_b }, { "ticket", id_b } });
    auto const share_begin = text({ { "request", { { "version", 1 }, { "family", "share" }, { "operationId", id_a }, { "document", pdf_document() } } } });
    auto const share_prepare = text({ { "request", { { "version", 1 }, { "family", "share" }, { "operationId", id_a }, { "generation", id_b }, { "contentBase64", "JVBERi0=" } } } });
    auto const share_present = text({ { "request", { { "version", 1 }, { "family", "share" }, { "operationId", id_a }, { "generation", id_b }, { "ticket", id_b } } } });
    // An unknown pair answers with the flag true: no operation is on record that could deny an
    // earlier export. Requests refused for a nil id or a foreign window answer false.
    auto const not_found = export_error("invalidRequest", export_invalid, true);
    auto const bad_id = export_error("invalidRequest", export_invalid, false);
    // Equal in value to bad_id, but named apart because another check gives it: the window guard,
    // which comes before the ids are looked at.
    auto const wrong_window = export_error("invalidRequest", export_invalid, false);
    auto const share_wrong_window = share_error("invalidRequest", share_invalid, false);
    // Cancelling an unknown share pair is no error. It gives a full receipt in phase "unknown"
    // with mayHaveShared true, and a null document because none was recorded. Export cancel
    // answers the same situation with an error. The ids are the canonical ones, even when the call
    // wrote them in upper case.
    auto const share_unknown = Json { { "version", 1 }, { "family", "share" }, { "operationId", id_a }, { "generation", id_b },
        { "document", nullptr }, { "phase", "unknown" }, { "ticket", nullptr }, { "metadata", nullptr },
        { "mayHaveShared", true }, { "remainingMs", 0 } };
    // Share commands read their request as one argument, so an extra key, a repeated key, a wrong
    // family or a missing field all give the same text. It names the expected type and not the
    // field at fault.
    auto const request_error = [](std::string const& command, std::string const& expectation) {
        return argument_error("command " + command + " got an invalid argument request: expected " + expectation);
    };

    // The rows fix the order of the checks. Arguments are read first: rows from "Main" or "main2"
    // with bad arguments still get the argument text. Export begin then checks the version before
    // the platform, and the platform before the id, so version 1 is invalid but a nil id is
    // unsupported. Export prepare checks the id first; with version 2 it stops at the host gate,
    // with version 1 it goes on to the lookup and finds nothing. Status and cancel have no host
    // gate and go to the lookup.
    std::vector<Case> cases {
        { "export capabilities", "native_export_capabilities", "{}", "main", capabilities() },
        { "share capabilities", "native_share_capabilities", "{}", "main", capabilities() },
        { "export begin stops at the platform", "native_export_begin", begin, "main", export_error("unsupported", export_unsupported, false) },
        { "export begin with a nil id still stops at the platform", "native_export_begin",
            text({ { "version", 2 }, { "operationId", nil_id }, { "document", pdf_document() } }), "main",
            export_error("unsupported", export_unsupported, false) },
        { "export begin of version 1", "native_export_begin",
            text({ { "version", 1 }, { "operationId", id_a }, { "document", pdf_document() } }), "main", bad_id },
        { "export begin with a title of the other kind", "native_export_begin",
            text({ { "version", 2 }, { "operationId", id_a }, { "document", { { "kind", "pdf" }, { "title", "roster" } } } }), "Main",
            argument_error("command native_export_begin got an invalid argument document: expected ExportDocument tagged object") },
        { "export begin without a document", "native_export_begin", text({ { "version", 2 }, { "operationId", id_a } }), "main2",
            argument_error("command native_export_begin is missing the argument document") },
        { "export prepare stops at the host gate", "native_export_prepare", prepare, "main", export_error("unsupported", export_unsupported, false) },
        { "export prepare of version 1 looks the pair up", "native_export_prepare",
            text({ { "version", 1 }, { "operationId", id_a }, { "generation", id_b }, { "contentBase64", "" } }), "main", not_found },
        { "export prepare of version 1 with a nil id", "native_export_prepare",
            text({ { "version", 1 }, { "operationId", nil_id }, { "generation", id_b }, { "contentBase64", "" } }), "main", bad_id },
        { "export prepare without content", "native_export_prepare", text(key_args()), "Main",
            argument_error("command native_export_prepare is missing the argument contentBase64") },
        { "export status finds no operation", "native_export_status", text(key_args()), "main", not_found },
        { "export status with upper-case ids finds none either", "native_export_status", text(key_args(upper(id_a), upper(id_b))), "main", not_found },
        { "export status with a nil generation", "native_export_status", text(key_args(id_a, nil_id)), "main", bad_id },
        { "export present stops at the host gate", "native_export_present", present, "main", export_error("unsupported", export_unsupported, false) },
        { "export cancel finds no operation", "native_export_cancel", text(key_args()), "main", not_found },
        { "export cancel of version 3", "native_export_cancel", text(key_args(id_a, id_b, 3)), "main", not_found },
        { "export cancel with a nil id", "native_export_cancel", text(key_args(nil_id)), "main", bad_id },
        { "share begin stops at the host gate", "native_share_begin", share_begin, "main", share_error("unsupported", share_unsupported, false) },
        { "share begin of version 2", "native_share_begin",
            text({ { "request", { { "version", 2 }, { "family", "share" }, { "operationId", id_a }, { "document", pdf_document() } } } }), "main",
            share_error("invalidRequest", share_invalid, false) },
        { "share begin with the family as a unit object", "native_share_begin",
            text({ { "request", { { "version", 1 }, { "family", { { "share", nullptr } } }, { "operationId", id_a }, { "document", pdf_document() } } } }), "main",
            share_error("unsupported", share_unsupported, false) },
        { "share begin with another family", "native_share_begin",
            text({ { "request", { { "version", 1 }, { "family", "Share" }, { "operationId", id_a }, { "document", pdf_document() } } } }), "main",
            request_error("native_share_begin", "ShareBeginRequest object") },
        { "share begin with an extra key", "native_share_begin",
            text({ { "request", { { "version", 1 }, { "family", "share" }, { "operationId", id_a }, { "document", pdf_document() }, { "x", 1 } } } }), "Main",
            request_error("native_share_begin", "ShareBeginRequest object") },
        { "share begin with a repeated key", "native_share_begin",
            R"({"request":{"version":1,"family":"share","operationId":")" + std::string(id_a) + R"(","operationId":")" + id_a + R"(","document":{"kind":"pdf","title":"document"}}})", "main",
            request_error("native_share_begin", "ShareBeginRequest object") },
        { "share begin with a version of 256", "native_share_begin",
            text({ { "request", { { "version", 256 }, { "family", "share" }, { "operationId", id_a }, { "document", pdf_document() } } } }), "main",
            request_error("native_share_begin", "ShareBeginRequest object") },
        { "share prepare stops at the host gate", "native_share_prepare", share_prepare, "main", share_error("unsupported", share_unsupported, false) },
        { "share prepare of version 2 looks the pair up", "native_share_prepare",
            text({ { "request", { { "version", 2 }, { "family", "share" }, { "operationId", id_a }, { "generation", id_b }, { "contentBase64", "" } } } }), "main",
            share_error("invalidRequest", share_invalid, true) },
        { "share prepare without content", "native_share_prepare", text(share_key()), "main",
            request_error("native_share_prepare", "SharePrepareRequest object") },
        { "share prepare with a repeated content", "native_share_prepare",
            R"({"request":{"version":1,"family":"share","operationId":")" + std::string(id_a) + R"(","generation":")" + id_b + R"(","contentBase64":"","contentBase64":""}})", "main",
            request_error("native_share_prepare", "SharePrepareRequest object") },
        { "share prepare without a request", "native_share_prepare", "{}", "main2",
            argument_error("command native_share_prepare is missing the argument request") },
        { "share status finds no operation", "native_share_status", text(share_key()), "main", share_error("invalidRequest", share_invalid, true) },
        { "share status with a nil id", "native_share_status", text(share_key(nil_id)), "main", share_error("invalidRequest", share_invalid, false) },
        { "share status request as a text", "native_share_status", R"({"request":"share"})", "main",
            request_error("native_share_status", "ShareKeyRequest object") },
        { "share present stops at the host gate", "native_share_present", share_present, "main", share_error("unsupported", share_unsupported, false) },
        { "share present without a ticket", "native_share_present", text(share_key()), "main",
            request_error("native_share_present", "SharePresentRequest object") },
        { "share cancel of an unknown pair", "native_share_cancel", text(share_key()), "main", share_unknown },
        { "share cancel of an unknown upper-case pair answers canonical ids", "native_share_cancel", text(share_key(upper(id_a), upper(id_b))), "main", share_unknown },
        { "share cancel with a nil generation", "native_share_cancel", text(share_key(id_a, nil_id)), "main", share_error("invalidRequest", share_invalid, false) },
        { "share cancel of version 2", "native_share_cancel", text(share_key(id_a, id_b, 2)), "main", share_error("invalidRequest", share_invalid, true) },
    };
    // Every command refuses other windows before its body; the argument errors above come first.
    for (auto const* window : { "Main", "main ", "main2" }) {
        // The three labels differ from "main" by case, by a trailing space and by a longer name,
        // so a guard that folds case, trims or compares prefixes would fail here. Twelve commands
        // from three labels give 36 rows.
        cases.push_back({ std::string("export capabilities from ") + window, "native_export_capabilities", "{}", window, wrong_window });
        // The same text from "main" is answered with unsupported, so this row shows the guard
        // standing before the platform check.
        cases.push_back({ std::string("export begin from ") + window, "native_export_begin", begin, window, wrong_window });
        cases.push_back({ std::string("export prepare from ") + window, "native_export_prepare", prepare, window, wrong_window });
        // From "main" this pair answers with the flag true. Here it is false, because the guard
        // refuses the call before any lookup.
        cases.push_back({ std::string("export status from ") + window, "native_export_status", text(key_args()), window, wrong_window });
        cases.push_back({ std::string("export present from ") + window, "native_export_present", present, window, wrong_window });
        cases.push_back({ std::string("export cancel from ") + window, "native_export_cancel", text(key_args()), window, wrong_window });
        // Both capabilities commands agree when they succeed, but a refusal takes the error shape
        // of its own family.
        cases.push_back({ std::string("share capabilities from ") + window, "native_share_capabilities", "{}", window, share_wrong_window });
        cases.push_back({ std::string("share begin from ") + window, "native_share_begin", share_begin, window, share_wrong_window });
        cases.push_back({ std::string("share prepare from ") + window, "native_share_prepare", share_prepare, window, share_wrong_window });
        cases.push_back({ std::string("share status from ") + window, "native_share_status", text(share_key()), window, share_wrong_window });
        cases.push_back({ std::string("share present from ") + window, "native_share_present", share_present, window, share_wrong_window });
        // The guard also comes before the lenient cancel: a foreign window gets an error and not
        // the "unknown" receipt.
        cases.push_back({ std::string("share cancel from ") + window, "native_share_cancel", text(share_key()), window, share_wrong_window });
    }
    return cases;
}

} // namespace

// All rows run against one app. This works in any order because no begin in the table succeeds, so
// no row leaves an operation behind for a later one to find.
TEST(ExportCommands, answer_on_this_platform_as_the_tables_give_them)
{
    framework::testing::TestApp app(teacher::make_app_builder(std::make_shared<framework::testing::ScriptedDialogService>()),
        teacher::build_app_context(teacher::embedded_asset_table()));
    for (auto const& c : platform_cases()) {
        // Made anew for each row, so that a window label cannot carry over from the row before.
        framework::testing::CallOptions options;
        options.window_label = c.window;
        // An EXPECT, so one wrong row does not hide the rest.
        EXPECT_EQ(answer_json(app.invoke(c.command, c.args, options)), c.expected) << c.name;
    }
    // Names differing in case or by a space are not commands.
    for (auto name : { "native_Export_capabilities", "native_share_cancel ", "NATIVE_SHARE_BEGIN" })
        EXPECT_EQ(framework::testing::error_message_of(app.invoke(name)), std::string("command ") + name + " not found");
}

// Every call here has bad arguments and also comes from a foreign window. If the guard ran first,
// the answer would be the invalid-request object and not a text about the argument.
TEST(ExportCommands, take_their_arguments_with_the_frameworks_errors_before_the_window_guard)
{
    framework::testing::TestApp app(teacher::make_app_builder(std::make_shared<framework::testing::ScriptedDialogService>()),
        teacher::build_app_context(teacher::embedded_asset_table()));
    framework::testing::CallOptions other;
    other.window_label = "main2";
    // Only the start of the message is compared. For a value of the wrong type the fixed part ends
    // at the colon, and the decoder's own description follows it.
    struct ArgumentCase {
        std::string command;
        Json args;
        std::string starts_with;
    };
    // An absent argument "is missing", while one that is present but unreadable is "invalid". For
    // the version, 256, 300 and -1 lie outside an unsigned byte, "2" is a string, and 2.0 is
    // refused although it equals 2, because it is written as a floating-point number. A small but
    // wrong version such as 3 can be read, and is left to the command, as the table above shows.
    std::vector<ArgumentCase> const cases {
        { "native_export_begin", { { "operationId", id_a }, { "document", pdf_document() } }, "command native_export_begin is missing the argument version" },
        { "native_export_begin", { { "version", 256 }, { "operationId", id_a }, { "document", pdf_document() } }, "command native_export_begin got an invalid argument version: " },
        { "native_export_begin", { { "version", -1 }, { "operationId", id_a }, { "document", pdf_document() } }, "command native_export_begin got an invalid argument version: " },
        { "native_export_begin", { { "version", "2" }, { "operationId", id_a }, { "document", pdf_document() } }, "command native_export_begin got an invalid argument version: " },
        { "native_export_prepare", { { "version", 300 }, { "operationId", id_a }, { "generation", id_b }, { "contentBase64", "" } }, "command native_export_prepare got an invalid argument version: " },
        { "native_export_prepare", { { "version", 2 }, { "operationId", id_a }, { "generation", 7 }, { "contentBase64", "" } }, "command native_export_prepare got an invalid argument generation: " },
        { "native_export_prepare", { { "version", 2 }, { "operationId", id_a }, { "generation", id_b }, { "contentBase64", 5 } }, "command native_export_prepare got an invalid argument contentBase64: " },
        { "native_export_status", { { "version", 2 }, { "operationId", id_a } }, "command native_export_status is missing the argument generation" },
        { "native_export_present", { { "version", 2 }, { "operationId", id_a }, { "generation", id_b } }, "command native_export_present is missing the argument ticket" },
        { "native_export_cancel", { { "version", 2.0 }, { "operationId", id_a }, { "generation", id_b } }, "command native_export_cancel got an invalid argument version: " },
        { "native_share_cancel", { { "request", { { "version", 1 }, { "family", "share" }, { "operationId", id_a } } } }, "command native_share_cancel got an invalid argument request: expected ShareKeyRequest object" },
    };
    for (auto const& c : cases) {
        // The message is absent when the call does not fail with a text. The ASSERT below ends the
        // test in that case, before the message is dereferenced.
        auto const message = framework::testing::error_message_of(app.invoke(c.command, c.args.dump(), other));
        ASSERT_TRUE(message) << c.command << " " << c.args.dump();
        EXPECT_TRUE(message->starts_with(c.starts_with)) << *message;
    }
}

namespace {

// Receipt of an export operation that was begun but not prepared, hence the null ticket and
// metadata. The phase text comes from export_phase_name, so these comparisons check which phase
// was reached and not how it is spelled.
Json receipt(core::exporting::ExportPhase phase, bool may_have, std::uint64_t remaining, Json document = pdf_document())
{
    return { { "version", 2 }, { "operationId", id_a }, { "generation", id_b }, { "document", document },
        { "phase", core::exporting::export_phase_name(phase) }, { "ticket", nullptr }, { "metadata", nullptr },
        { "mayHaveExported", may_have }, { "remainingMs", remaining } };
}

// The share form adds the family, uses version 1 and names its flag mayHaveShared. The document is
// fixed because the share tests here begin with the default one.
Json share_receipt(core::exporting::SharePhase phase, bool may_have, std::uint64_t remaining)
{
    return { { "version", 1 }, { "family", "share" }, { "operationId", id_a }, { "generation", id_b },
        { "document", pdf_document() }, { "phase", core::exporting::share_phase_name(phase) }, { "ticket", nullptr },
        { "metadata", nullptr }, { "mayHaveShared", may_have }, { "remainingMs", remaining } };
}

// Puts an operation in the state where its document may already have left the program, without
// needing a host to present it. It returns void because ASSERT_TRUE requires that, and a failed
// ASSERT leaves only this helper, not the calling test.
void set_may_have(core::exporting::ExportOperation& operation)
{
    // Held until the helper returns, so the state is unlocked again before the test calls its next
    // command.
    auto state = operation.state.lock();
    ASSERT_TRUE(state);
    (*state)->may_have = true;
}

} // namespace

// Follows one operation through repeated status calls while two clocks move separately. The
// operation is begun through the fixture, since the begin command would stop before creating one.
TEST(ExportCommands, status_answers_the_local_receipt_of_a_found_operation_without_a_host)
{
    ExportApp app;
    auto operation = app.begin(core::exporting::ExportFamily::exporting);
    EXPECT_EQ(answer_json(app.call("native_export_status", key_args())), receipt(core::exporting::ExportPhase::reserved, false, 180000));
    // Upper-case ids find it; the answer carries the recorded key's canonical texts.
    app.clock->advance(std::chrono::milliseconds(1500));
    // 180000 ms less the 1500 just passed leaves 178500. The ids are sent in upper case, yet the
    // receipt holds id_a and id_b as recorded.
    EXPECT_EQ(answer_json(app.call("native_export_status", key_args(upper(id_a), upper(id_b)))),
        receipt(core::exporting::ExportPhase::reserved, false, 178500));
    // The host's clock may run behind the program's: the smaller time left is answered.
    app.host_clock->advance(std::chrono::seconds(100));
    // The host clock has used 100000 of 180000 ms and leaves 80000, the program's clock still
    // leaves 178500, and the smaller value is answered.
    EXPECT_EQ(answer_json(app.call("native_export_status", key_args())), receipt(core::exporting::ExportPhase::reserved, false, 80000));

    // Both halves of the key must match: the right id with another generation is as unknown as a
    // wrong id.
    EXPECT_EQ(answer_json(app.call("native_export_status", key_args(id_a, id_a))), export_error("invalidRequest", export_invalid, true));
    // The pair exists, but as an export, so the share command does not find it and answers with
    // null ids.
    EXPECT_EQ(answer_json(app.call("native_share_status", share_key())), share_error("invalidRequest", share_invalid, true));

    // A command already working on it makes status busy, with the operation's flag.
    set_may_have(*operation);
    // Stands in for a command that is still running. The true in the busy error comes from the
    // flag set just above; the receipts before it said false.
    operation->busy.store(true);
    EXPECT_EQ(answer_json(app.call("native_export_status", key_args())), export_error("busy", "导出操作仍在处理中，请稍后核对状态", true));
    operation->busy.store(false);
    // With the busy mark cleared, the pair can be found, yet a prepare of version 1 is still
    // refused as invalid.
    EXPECT_EQ(answer_json(app.call("native_export_prepare",
                  Json { { "version", 1 }, { "operationId", id_a }, { "generation", id_b }, { "contentBase64", "" } })),
        export_error("invalidRequest", export_invalid, true));
}

// Only the host clock moves, by 180 s, which is exactly the full 180000 ms. Reaching the limit
// therefore already counts as expired, although the program's clock shows the whole time left.
TEST(ExportCommands, status_of_an_operation_past_its_time_retires_it_and_still_answers_its_receipt)
{
    ExportApp app;
    auto operation = app.begin(core::exporting::ExportFamily::exporting);
    app.host_clock->advance(std::chrono::seconds(180));
    EXPECT_EQ(answer_json(app.call("native_export_status", key_args())), receipt(core::exporting::ExportPhase::expired, false, 0));
    // The status call itself closed the operation; nothing else ran in between.
    EXPECT_FALSE(operation->open.load());
    // A cancel afterwards keeps the final phase.
    EXPECT_EQ(answer_json(app.call("native_export_cancel", key_args())), receipt(core::exporting::ExportPhase::expired, false, 0));
}

// The final phase depends on the may_have flag: cancelled while it is false, unknown once it is
// true, because a cancel cannot take back a document that may be out.
TEST(ExportCommands, cancel_ends_the_operation_as_cancelled_or_unknown_and_needs_no_host)
{
    ExportApp app;
    auto operation = app.begin(core::exporting::ExportFamily::exporting);
    EXPECT_EQ(answer_json(app.call("native_export_cancel", key_args(upper(id_a), id_b))), receipt(core::exporting::ExportPhase::cancelled, false, 0));
    EXPECT_FALSE(operation->open.load());
    // Cancel also raises the stop signal, so whatever waits on the operation's receiver learns
    // that it has ended.
    EXPECT_TRUE(core::mobile_wait::stop_requested(operation->stop_receiver()));
    // It stays the current operation until a begin replaces it.
    EXPECT_EQ(answer_json(app.call("native_export_cancel", key_args())), receipt(core::exporting::ExportPhase::cancelled, false, 0));
    // The two ids are swapped to make a different key. After this begin the first pair is no
    // longer found, and its cancel turns from a receipt into an error.
    app.begin(core::exporting::ExportFamily::exporting, {}, id_b, id_a);
    EXPECT_EQ(answer_json(app.call("native_export_cancel", key_args())), export_error("invalidRequest", export_invalid, true));
    EXPECT_EQ(answer_json(app.call("native_export_cancel", key_args(id_b, id_a)))["phase"], "cancelled");

    // The first pair can be used again once it has been replaced. The document given as csv with 2
    // is answered with the title "report".
    auto presented = app.begin(core::exporting::ExportFamily::exporting, { core::exporting::DocumentKind::csv, 2 }, id_a, id_b);
    ASSERT_TRUE(presented);
    set_may_have(*presented);
    EXPECT_EQ(answer_json(app.call("native_export_cancel", key_args())),
        receipt(core::exporting::ExportPhase::unknown, true, 0, { { "kind", "csv" }, { "title", "report" } }));
}

// Begins in the sharing family with the same default pair, so that only the family separates it
// from what the export commands look for.
TEST(ExportCommands, share_cancel_ends_a_found_share_operation_and_export_commands_do_not_find_it)
{
    ExportApp app;
    auto operation = app.begin(core::exporting::ExportFamily::sharing);
    EXPECT_EQ(answer_json(app.call("native_export_cancel", key_args())), export_error("invalidRequest", export_invalid, true));
    // Version 2 is invalid for share, but here the operation is found, so the error carries its
    // ids and its own flag, false. For an unknown pair the ids are null and the flag is true.
    EXPECT_EQ(answer_json(app.call("native_share_status", share_key(id_a, id_b, 2))), share_error("invalidRequest", share_invalid, false, id_a, id_b));
    EXPECT_EQ(answer_json(app.call("native_share_cancel", share_key())), share_receipt(core::exporting::SharePhase::cancelled, false, 0));
    // A cancelled operation stays readable, and status repeats the receipt that cancel gave.
    EXPECT_EQ(answer_json(app.call("native_share_status", share_key())), share_receipt(core::exporting::SharePhase::cancelled, false, 0));

    // Begins the same pair again, which works because the earlier operation has ended.
    auto claimed = app.begin(core::exporting::ExportFamily::sharing);
    ASSERT_TRUE(claimed);
    set_may_have(*claimed);
    claimed->busy.store(true);
    EXPECT_EQ(answer_json(app.call("native_share_status", share_key())),
        share_error("busy", "原文件或分享操作仍在处理中；没有新增分享", true, id_a, id_b));
    // Busy holds back status but not cancel: the operation is still marked busy here, and cancel
    // ends it all the same. The phase is unknown because may_have was set.
    EXPECT_EQ(answer_json(app.call("native_share_cancel", share_key())), share_receipt(core::exporting::SharePhase::unknown, true, 0));
}
