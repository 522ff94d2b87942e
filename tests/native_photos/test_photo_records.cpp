/*
 * Pins the rules for photo records a host delivers: the file's fields, the content's signature,
 * the phase table, the two error tables and the form of an operation id. Each file or content case
 * starts from one accepted record and changes only what it tests, so a refusal can be traced to
 * that change. The tests share no state and can run in any order. Failures are compared by their
 * error code and message, not just by the absence of a value.
 */
#include "core/native_photos/photo_records.hpp"

#include "codec/base64.hpp"
#include "codec/sha256.hpp"
#include "core/native_photos/photo_error.hpp"
#include "core/native_photos/photos_guard.hpp"
#include "framework/testing/test_app.hpp"

#include <gtest/gtest.h>

namespace {

using namespace core;
using namespace core::photos;

// The accepted baseline for the tests below. The number in the name is the index plus one, in
// three digits: index 0 goes with photo-001.
PhotoFile valid_file()
{
    return { "3f2b8c1e-9a4d-4c6b-8e2f-1a2b3c4d5e6f", 0, "photo-001.jpg", "image/jpeg", 1000, 640, 480,
        std::string(64, 'a') };
}

TEST(PhotoFiles, each_rule_of_a_delivered_file_is_checked)
{
    // One row: an edit applied to a fresh baseline, and whether the edited file still passes in
    // the given mode.
    struct Case {
        char const* name;
        PhotoMode mode;
        std::function<void(PhotoFile&)> change;
        bool passes;
    };
    // Limits are tested from both sides. 4000 by 4000 is 16,000,000 pixels and passes, as does
    // 8192 by 1953 with 15,998,976, while 8192 by 1954 gives 16,007,168 and fails. 8193 by 1 has
    // few pixels, so only the limit on a side can refuse it. With UINT64_MAX, index plus one wraps
    // to 0, and photo-000.jpg is the name that sum would give; it must still fail. The camera
    // takes index 0 only, under its own prefix.
    std::vector<Case> const cases {
        { "a valid file", PhotoMode::photos, [](PhotoFile&) {}, true },
        { "photo-1.jpg", PhotoMode::photos, [](PhotoFile& f) { f.name = "photo-1.jpg"; }, false },
        { "Photo-001.jpg", PhotoMode::photos, [](PhotoFile& f) { f.name = "Photo-001.jpg"; }, false },
        { "photo-001.jpeg", PhotoMode::photos, [](PhotoFile& f) { f.name = "photo-001.jpeg"; }, false },
        { "index 19 png", PhotoMode::photos, [](PhotoFile& f) { f.index = 19; f.mime = "image/png"; f.name = "photo-020.png"; }, true },
        { "index 20", PhotoMode::photos, [](PhotoFile& f) { f.index = 20; f.name = "photo-021.jpg"; }, false },
        { "a huge index", PhotoMode::photos, [](PhotoFile& f) { f.index = UINT64_MAX; f.name = "photo-000.jpg"; }, false },
        { "image/webp", PhotoMode::photos, [](PhotoFile& f) { f.mime = "image/webp"; }, false },
        { "camera name", PhotoMode::camera, [](PhotoFile& f) { f.name = "camera-001.jpg"; }, true },
        { "photo name on the camera", PhotoMode::camera, [](PhotoFile&) {}, false },
        { "camera index 1", PhotoMode::camera, [](PhotoFile& f) { f.index = 1; f.name = "camera-001.jpg"; }, false },
        { "no bytes", PhotoMode::photos, [](PhotoFile& f) { f.byte_length = 0; }, false },
        { "12 MiB", PhotoMode::photos, [](PhotoFile& f) { f.byte_length = 12'582'912; }, true },
        { "12 MiB and one", PhotoMode::photos, [](PhotoFile& f) { f.byte_length = 12'582'913; }, false },
        { "4000 by 4000", PhotoMode::photos, [](PhotoFile& f) { f.width = 4000; f.height = 4000; }, true },
        { "4001 by 4000", PhotoMode::photos, [](PhotoFile& f) { f.width = 4001; f.height = 4000; }, false },
        { "8192 by 1953", PhotoMode::photos, [](PhotoFile& f) { f.width = 8192; f.height = 1953; }, true },
        { "8192 by 1954", PhotoMode::photos, [](PhotoFile& f) { f.width = 8192; f.height = 1954; }, false },
        { "height 0", PhotoMode::photos, [](PhotoFile& f) { f.height = 0; }, false },
        { "width 0", PhotoMode::photos, [](PhotoFile& f) { f.width = 0; }, false },
        { "width 8193", PhotoMode::photos, [](PhotoFile& f) { f.width = 8193; f.height = 1; }, false },
        { "upper-case digest", PhotoMode::photos, [](PhotoFile& f) { f.sha256 = std::string(64, 'A'); }, false },
        { "short digest", PhotoMode::photos, [](PhotoFile& f) { f.sha256.pop_back(); }, false },
        { "nil ticket", PhotoMode::photos, [](PhotoFile& f) { f.ticket = "00000000-0000-0000-0000-000000000000"; }, false },
        { "braced ticket", PhotoMode::photos, [](PhotoFile& f) { f.ticket = "{" + f.ticket + "}"; }, false },
    };
    for (auto const& c : cases) {
        // A new copy for each row keeps one row's edit out of the next.
        auto file = valid_file();
        c.change(file);
        // The file can't be const here, because an accepted ticket is rewritten in place.
        auto const checked = check_photo_file(file, c.mode);
        EXPECT_EQ(checked.has_value(), c.passes) << c.name;
        // error() may be read only when there is no value. Each refusal gives the same
        // invalidResponse error, whichever rule failed.
        if (!checked) {
            EXPECT_EQ(checked.error(), photo_error(PhotoErrorCode::invalidResponse)) << c.name;
        }
    }
}

TEST(PhotoFiles, an_upper_case_ticket_is_accepted_and_rewritten_canonically)
{
    auto file = valid_file();
    file.ticket = "3F2B8C1E-9A4D-4C6B-8E2F-1A2B3C4D5E6F";
    // The check has to run before the comparison below, since it is what turns the ticket into
    // lower case.
    ASSERT_TRUE(check_photo_file(file, PhotoMode::photos));
    EXPECT_EQ(file.ticket, "3f2b8c1e-9a4d-4c6b-8e2f-1a2b3c4d5e6f");
}

TEST(PhotoContent, signatures_are_tested_without_reading_past_short_contents)
{
    using Bytes = std::vector<std::uint8_t>;
    struct Case {
        char const* mime;
        Bytes bytes;
        bool passes;
    };
    // Three leading bytes decide for JPEG, so FF D8 FF D9 passes, while FF D8 00 fails even with
    // another FF D8 later on. PNG needs its full eight bytes: the same sequence cut to seven
    // fails. The last row holds JPEG bytes under the PNG type, so the type must pick the
    // signature.
    Case const cases[] = {
        { "image/jpeg", { 0xFF, 0xD8, 0xFF, 0xD9 }, true },
        { "image/jpeg", { 0xFF, 0xD8, 0xD9 }, false },
        { "image/jpeg", { 0xFF }, false },
        { "image/jpeg", { 0xFF, 0xD8, 0x00, 0xFF, 0xD8 }, false },
        { "image/png", { 0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A }, true },
        { "image/png", { 0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A }, false },
        { "image/png", { 0xFF, 0xD8, 0xFF, 0xD9 }, false },
    };
    for (auto const& c : cases) {
        PhotoFile file = valid_file();
        file.mime = c.mime;
        // Length and digest are computed from the case's own bytes, which leaves the signature as
        // the only reason for a refusal.
        file.byte_length = c.bytes.size();
        file.sha256 = codec::sha256_hex(c.bytes);
        std::vector<std::uint8_t> scratch;
        EXPECT_EQ(photo_content_matches(file, codec::encode_base64(c.bytes), scratch), c.passes) << c.mime << " " << c.bytes.size();
    }
}

TEST(PhotoPhases, ranks_and_terminal_phases_follow_the_table)
{
    // Indexed by the host's value. Ranks don't rise with the value throughout: 3 and 4 repeat the
    // ranks of 1 and 2, and 9, 10 and 11 share rank 7.
    std::uint8_t const ranks[] = { 0, 1, 2, 1, 2, 3, 4, 5, 6, 7, 7, 7 };
    for (std::uint8_t value = 0; value < 12; ++value) {
        // Dereferenced without a check because 0 to 11 must all convert; 12, below, is the first
        // value refused.
        auto const phase = *photo_phase_from_host(value);
        EXPECT_EQ(photo_phase_rank(phase), ranks[value]);
        // Terminal phases start at value 8, which has rank 6, so a terminal phase can have either
        // of two ranks.
        EXPECT_EQ(photo_phase_is_terminal(phase), value >= 8);
    }
    EXPECT_FALSE(photo_phase_from_host(12));
    EXPECT_EQ(photo_phase_text(PhotoPhase::normalizing), "normalizing");
}

TEST(PhotoErrors, both_tables_write_code_then_message)
{
    // Listed in the numeric order of the enum, since the loop casts its counter to the code and
    // uses it as the index here.
    char const* const words[] = { "unsupported", "invalidRequest", "busy", "cancelled", "expired", "invalidResponse",
        "drainerStopped", "resultLost" };
    for (std::uint8_t value = 0; value < 8; ++value) {
        auto const code = static_cast<PhotoErrorCode>(value);
        auto const photos = photo_error(code);
        // The camera table replaces the message and keeps the code, so callers can branch on the
        // code for either source.
        auto const camera = camera_error(photos);
        EXPECT_EQ(camera.code, code);
        EXPECT_NE(camera.message, photos.message);
        // The dumped text is compared, not the parsed object, so the order of the two keys is part
        // of the check.
        EXPECT_EQ(encode_photo_error(photos).dump(),
            std::string(R"({"code":")") + words[value] + R"(","message":")" + photos.message + "\"}");
    }
    EXPECT_EQ(photo_error(PhotoErrorCode::resultLost).message, "照片读取结果未确认，请重新选择");
    EXPECT_EQ(camera_error(photo_error(PhotoErrorCode::resultLost)).message, "拍摄读取结果未确认，请重新明确拍摄");
    // size() counts bytes: ten Chinese characters at three UTF-8 bytes each make 30.
    EXPECT_EQ(photo_error(PhotoErrorCode::invalidRequest).message.size(), 30u);
}

TEST(PhotoIds, the_canonical_rule_takes_upper_case_but_no_other_form)
{
    EXPECT_TRUE(parse_photo_operation_id("3F2B8C1E-9A4D-4C6B-8E2F-1A2B3C4D5E6F"));
    EXPECT_TRUE(parse_photo_operation_id("3f2b8c1e-9a4d-1c6b-0e2f-1a2b3c4d5e6f")) << "any version and variant";
    // Missing hyphens, braces, the nil id, plain text and empty text are all refused, each with
    // the same error.
    for (auto const* text : { "3f2b8c1e9a4d4c6b8e2f1a2b3c4d5e6f", "{3f2b8c1e-9a4d-4c6b-8e2f-1a2b3c4d5e6f}",
             "00000000-0000-0000-0000-000000000000", "nope", "" }) {
        auto const parsed = parse_photo_operation_id(text);
        // An assertion rather than an expectation, because the next line reads error(), which
        // needs a failed parse.
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error(), (PhotoError { PhotoErrorCode::invalidRequest, "照片操作无效或已失效" }));
    }
    EXPECT_TRUE(check_photos_main_window(framework::testing::TestWindow("main")));
    // The window label is compared with its case, so "Main" is not the main window.
    EXPECT_FALSE(check_photos_main_window(framework::testing::TestWindow("Main")));
}

} // namespace
