/*
 * Invokes the teacher application's photo and camera commands by name and compares their answers
 * as exact text. The expected JSON is written by hand, so the order of keys and the wording count
 * as well as the values. One table serves both families, with the command prefix, the capabilities
 * and the messages swapped, and further checks cover the calling window, the arguments and the
 * spelling of command names.
 */
#include "apps/teacher/dispatcher.hpp"
#include "apps/teacher/run.hpp"
#include "framework/testing/scripted_dialog.hpp"
#include "framework/testing/test_app.hpp"

#include <gtest/gtest.h>

namespace {

using framework::testing::CallOptions;
using framework::testing::TestApp;

constexpr char const* id = "3f2b8c1e-9a4d-4c6b-8e2f-1a2b3c4d5e6f";
// The same id as above in upper case; a cancel that presents it must answer with the lower-case
// form.
constexpr char const* upper_id = "3F2B8C1E-9A4D-4C6B-8E2F-1A2B3C4D5E6F";
constexpr char const* gen = "0b3c2d1e-9a4d-4c6b-8e2f-1a2b3c4d5e6f";

// Builds the outcome text of a failed command. The message goes in unescaped, so it must not
// contain quotes or backslashes.
std::string error(char const* code, std::string const& message)
{
    return std::string("error:{\"code\":\"") + code + "\",\"message\":\"" + message + "\"}";
}

// Without a ticket the key is left out altogether rather than sent as null, which is what the
// missing-argument check for read relies on.
std::string with_ids(char const* operation_id, char const* generation, char const* ticket = nullptr)
{
    std::string out = std::string("{\"operationId\":\"") + operation_id + "\",\"generation\":\"" + generation + "\"";
    if (ticket)
        out += std::string(",\"ticket\":\"") + ticket + "\"";
    return out + "}";
}

class PhotoCommandsTest : public ::testing::Test {
protected:
    TestApp app { teacher::make_app_builder(std::make_shared<framework::testing::ScriptedDialogService>()),
        framework::AppContext {} };
};

// How each command answers on this platform, where no photo host exists and both
// brokers are disabled. Photos and camera side by side: the same codes, each in its
// family's wording.
TEST_F(PhotoCommandsTest, the_twelve_commands_answer_as_this_platform_requires)
{
    // The families differ only in the page and batch limits. The camera takes one page, so its
    // batch limit equals the 12582912 bytes of a single output, while photos allow 104857600 for
    // up to 20 pages.
    std::string const photos_caps = R"({"version":1,"platform":"windows","implemented":false,"supported":false,)"
                                    R"("hardwareValidated":false,"maxPages":20,"maxOutputBytes":12582912,)"
                                    R"("maxBatchBytes":104857600,"ttlMs":180000})";
    std::string const camera_caps = R"({"version":1,"platform":"windows","implemented":false,"supported":false,)"
                                    R"("hardwareValidated":false,"maxPages":1,"maxOutputBytes":12582912,)"
                                    R"("maxBatchBytes":12582912,"ttlMs":180000})";
    // A cancel that finds nothing open is a success with cancelled false, and it repeats the key
    // it was given.
    std::string const cancelled_false = std::string(R"({"operationId":")") + id + R"(","generation":")" + gen
        + R"(","cancelled":false})";
    struct Family {
        char const* name;
        std::string capabilities;
        std::string unsupported;
        std::string invalid;
    };
    Family const families[] = {
        { "photos", photos_caps, "本设备的原生相册功能尚未启用", "照片操作无效或已失效" },
        { "camera", camera_caps, "本设备的原生相机功能尚未启用", "相机操作无效或已失效" },
    };
    for (auto const& f : families) {
        std::string const prefix = std::string("native_") + f.name + "_";
        struct Row {
            std::string step;
            std::string args;
            std::string window;
            std::string expected;
        };
        // The pairs of good and malformed ids show which check comes first. Begin, activate and
        // read answer unsupported even for "nope", so being disabled outranks the id. Status
        // answers invalidRequest for both, as there is no operation to report. Cancel does look at
        // the ids: a well-formed key gives cancelled false, a malformed one invalidRequest.
        std::vector<Row> const rows {
            { "capabilities", "{}", "main", f.capabilities },
            { "capabilities", R"({"extra":1})", "main", f.capabilities },
            { "begin", std::string(R"({"operationId":")") + id + "\"}", "main", error("unsupported", f.unsupported) },
            { "begin", R"({"operationId":"nope"})", "main", error("unsupported", f.unsupported) },
            { "activate", with_ids(id, gen), "main", error("unsupported", f.unsupported) },
            { "activate", with_ids("nope", gen), "main", error("unsupported", f.unsupported) },
            { "status", with_ids(id, gen), "main", error("invalidRequest", f.invalid) },
            { "status", with_ids("nope", gen), "main", error("invalidRequest", f.invalid) },
            { "read", with_ids(id, gen, id), "main", error("unsupported", f.unsupported) },
            { "read", with_ids("nope", gen, "nope"), "main", error("unsupported", f.unsupported) },
            { "cancel", with_ids(id, gen), "main", cancelled_false },
            { "cancel", with_ids(upper_id, gen), "main", cancelled_false },
            { "cancel", with_ids("nope", gen), "main", error("invalidRequest", f.invalid) },
            { "cancel", with_ids(id, "nope"), "main", error("invalidRequest", f.invalid) },
        };
        for (auto const& row : rows) {
            auto const answer = app.invoke(prefix + row.step, row.args, CallOptions { .window_label = row.window });
            EXPECT_EQ(framework::testing::outcome_of(answer), row.expected) << prefix << row.step << " " << row.args;
        }
        // Any other window: code 1 in the family's wording, for every command.
        for (auto const* step : { "capabilities", "begin", "activate", "status", "read", "cancel" }) {
            // "Main" differs from the accepted label in case alone, so the comparison must be
            // exact. The arguments are complete for every step, which leaves the window as the
            // sole reason to refuse.
            auto const answer = app.invoke(prefix + step, with_ids(id, gen, id), CallOptions { .window_label = "Main" });
            EXPECT_EQ(framework::testing::outcome_of(answer), error("invalidRequest", f.invalid)) << prefix << step;
        }
        // Argument errors are the framework's, before the window is looked at.
        auto const missing = app.invoke(prefix + "read", with_ids(id, gen), CallOptions { .window_label = "other" });
        EXPECT_EQ(framework::testing::error_message_of(missing),
            "command " + prefix + "read is missing the argument ticket");
        // Only the start of the message is compared, so the detail that follows the argument's
        // name is free to vary.
        auto const mistyped = app.invoke(prefix + "status", R"({"operationId":"x","generation":1})");
        EXPECT_TRUE(framework::testing::error_message_of(mistyped).value_or("").starts_with(
            "command " + prefix + "status got an invalid argument generation"));
        auto const no_window = app.invoke(prefix + "capabilities", "{}", CallOptions { .without_window = true });
        EXPECT_EQ(framework::testing::error_message_of(no_window),
            "command " + prefix + "capabilities needs the calling window, but the web view has none");
    }
}

// A changed letter case or a trailing space makes a name unknown; names are neither trimmed nor
// folded before the lookup.
TEST_F(PhotoCommandsTest, names_match_exactly)
{
    for (auto const* name : { "native_photos_Begin", "native_photos_begin ", "NATIVE_CAMERA_CAPABILITIES" }) {
        auto const answer = app.invoke(name, "{}");
        EXPECT_EQ(framework::testing::error_message_of(answer), std::string("command ") + name + " not found");
    }
}

} // namespace
