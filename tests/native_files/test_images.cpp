/*
 * Follows picked images from the window double through the content checks to their one-time
 * reading. A pick claims a begun operation, shows the window and, when the entries pass, answers
 * metadata with a ticket for each image; read then hands out the bytes per ticket, and the last
 * read ends the operation. A failed pick ends it too, which tests confirm with expect_gone. Since
 * one operation can be current at a time, a test that leaves a batch unread must cancel it before
 * it begins another.
 */
#include "core/native_files/native_files.hpp"
#include "core/native_mobile_wait/uuid.hpp"

#include "files_fixture.hpp"

#include <atomic>
#include <cstring>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

using namespace files_test;
using namespace std::chrono_literals;

namespace {

// Only the first three bytes make this a JPEG to the broker; the rest is filler. The size must be
// at least 3, since the writes are not checked.
std::vector<std::uint8_t> jpeg(std::size_t size)
{
    std::vector<std::uint8_t> bytes(size, 0x11);
    bytes[0] = 0xFF;
    bytes[1] = 0xD8;
    bytes[2] = 0xFF;
    return bytes;
}

// RIFF at 0 and WEBP at 8 are what counts; the length field between them stays filler. Needs at
// least 12 bytes.
std::vector<std::uint8_t> webp(std::size_t size)
{
    std::vector<std::uint8_t> bytes(size, 0x22);
    std::memcpy(bytes.data(), "RIFF", 4);
    std::memcpy(bytes.data() + 8, "WEBP", 4);
    return bytes;
}

// An ftyp box with the brand heic, which matches none of the three accepted signatures, filled up
// to 64 bytes.
std::vector<std::uint8_t> heic()
{
    std::vector<std::uint8_t> bytes { 0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c' };
    bytes.resize(64, 0);
    return bytes;
}

class ImagePick : public FilesTest {
protected:
    // Picks `paths` for a new operation; answers the operation and the answer.
    std::tuple<std::string, std::string, Answer> pick(std::vector<framework::DialogEntry> entries)
    {
        // The window's answer is queued before the call, because call returns only once the pick
        // has answered.
        auto [id, generation] = begin();
        dialogs->script_open(std::move(entries));
        return { id, generation, call("native_pick_images", args(id, generation)) };
    }
    std::tuple<std::string, std::string, Answer> pick_paths(std::vector<std::filesystem::path> const& paths)
    {
        std::vector<framework::DialogEntry> entries;
        for (auto const& path : paths)
            entries.emplace_back(path);
        return pick(std::move(entries));
    }
    Answer read(std::string const& id, std::string const& generation, std::string const& ticket,
        framework::testing::CallOptions options = {})
    {
        auto request = args(id, generation);
        request["ticket"] = ticket;
        return call("native_read_selected_image", request, std::move(options));
    }
    std::filesystem::path put(std::string const& name, std::vector<std::uint8_t> const& bytes)
    {
        auto path = folder.path() / name;
        write_file(path, bytes);
        return path;
    }
    // Cancel answers false only when this id and generation are not current, so it serves as a
    // check that the operation has ended.
    void expect_gone(std::string const& id, std::string const& generation)
    {
        EXPECT_EQ(record(call("native_cancel_file_operation", args(id, generation))), false);
    }
};

} // namespace

TEST_F(ImagePick, picked_images_are_answered_by_metadata_and_read_once_each)
{
    auto const png = make_png(3000);
    auto const photo = jpeg(5000);
    auto const sticker = webp(700);
    // Two names disagree with the contents or with the usual ending: x.jpg holds a PNG and comes
    // back as x.png, and photo.jpeg becomes photo.jpg.
    auto [id, generation, answer] = pick_paths({ put("x.jpg", png), put("photo.jpeg", photo), put("s.webp", sticker) });
    auto selection = record(answer);
    EXPECT_EQ(selection["status"], "selected");
    EXPECT_EQ(selection["operationId"], id);
    auto const& listed = selection["files"];
    ASSERT_EQ(listed.size(), 3u);
    std::vector<std::vector<std::uint8_t>> const contents { png, photo, sticker };
    std::vector<std::string> const names { "x.png", "photo.jpg", "s.webp" };
    std::vector<std::string> const mimes { "image/png", "image/jpeg", "image/webp" };
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(listed[i]["name"], names[i]);
        EXPECT_EQ(listed[i]["mime"], mimes[i]);
        EXPECT_EQ(listed[i]["byteLength"], contents[i].size());
        EXPECT_EQ(listed[i]["sha256"], codec::sha256_hex(contents[i]));
        auto const ticket = listed[i]["ticket"].get<std::string>();
        EXPECT_EQ(core::mobile_wait::canonical_text(*core::mobile_wait::read_uuid(ticket)), ticket);
    }

    EXPECT_EQ(framework::testing::bytes_of(read(id, generation, listed[1]["ticket"])), photo);
    // A used or unknown ticket is refused but leaves the operation alone; the two other images can
    // still be read.
    EXPECT_EQ(message(read(id, generation, listed[1]["ticket"])), "图片票据无效或已读取");
    EXPECT_EQ(message(read(id, generation, "no-such-ticket")), "图片票据无效或已读取");
    EXPECT_EQ(framework::testing::bytes_of(read(id, generation, listed[0]["ticket"])), png);
    EXPECT_EQ(framework::testing::bytes_of(read(id, generation, listed[2]["ticket"])), sticker);
    // The last image ended the operation, so the same mistake now gets the operation's text and
    // not the ticket's.
    EXPECT_EQ(message(read(id, generation, listed[2]["ticket"])), "文件操作已取消、过期或不属于当前代际");
    expect_gone(id, generation);
    EXPECT_EQ(begin().second, "2");

    auto shown = dialogs->shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].owner_label, "main");
    auto const& request = std::get<framework::OpenDialogRequest>(shown[0].request);
    EXPECT_EQ(request.title, "选择 Quillarium 作业图片（最多 20 页）");
    EXPECT_EQ(request.multiple, framework::AllowMultiple::Yes);
    ASSERT_EQ(request.filters.size(), 1u);
    EXPECT_EQ(request.filters[0].name, "Images");
    EXPECT_EQ(request.filters[0].extensions, (std::vector<std::string> { "png", "jpg", "jpeg", "webp" }));
}

TEST_F(ImagePick, reading_outside_phase_3_is_refused)
{
    auto [saving, saving_generation, save_ticket] = select(folder.path() / "a.pdf");
    // The ticket belongs to a save, and the answer speaks of the image operation and not of the
    // ticket: what state the operation is in is checked first.
    EXPECT_EQ(message(read(saving, saving_generation, save_ticket)), "图片操作已取消或过期");
    EXPECT_EQ(record(call("native_cancel_file_operation", args(saving, saving_generation))), true);

    auto [id, generation] = begin();
    EXPECT_EQ(message(read(id, generation, new_id())), "图片操作已取消或过期");
    EXPECT_EQ(message(read(new_id(), generation, new_id())), "文件操作已取消、过期或不属于当前代际");
    dialogs->script_hold();
    auto pending = app->invoke_async("native_pick_images", framework::JsonPayload { args(id, generation).dump() });
    ASSERT_TRUE(dialogs->wait_for_shown(2));
    EXPECT_EQ(message(read(id, generation, new_id())), "图片操作已取消或过期");
    EXPECT_EQ(message(read(id, "x", new_id())), "操作代际无效");
    EXPECT_EQ(message(read(id, generation, new_id(), { .window_label = "other" })), "仅 Quillarium 主窗口可执行文件操作");
    EXPECT_TRUE(dialogs->answer_held_open(framework::DialogDismissed {}));
    // Closing the window is a normal answer with the status cancelled and no files, yet it ends
    // the operation like a failure does.
    EXPECT_EQ(framework::testing::json_of(pending.get()), R"({"status":"cancelled","operationId":")" + id + R"(","files":[]})");
    expect_gone(id, generation);
}

TEST_F(ImagePick, failures_after_the_claim_end_the_operation_with_their_texts)
{
    auto const png = make_png(100);
    std::filesystem::create_directory(folder.path() / "dir.png");
    std::filesystem::create_symlink(put("real.png", png), folder.path() / "link.png");
    std::filesystem::create_symlink(folder.path() / "nowhere.png", folder.path() / "dangling.png");
    ::mkfifo((folder.path() / "pipe.png").c_str(), 0600);
    auto const url = [&](char const* name) { return framework::DialogUrl { "file://" + (folder.path() / name).string() }; };
    auto const unreadable = put("secret.png", png);
    ::chmod(unreadable.c_str(), 0);
    // Root can read a file of mode 0, so that case is added only for other users.
    bool const root = ::geteuid() == 0;

    struct Case {
        char const* what;
        std::vector<framework::DialogEntry> entries;
        std::string expected;
    };
    std::vector<framework::DialogEntry> twenty_one;
    for (int i = 0; i < 21; ++i)
        twenty_one.emplace_back(put("p" + std::to_string(i) + ".png", png));
    // An entry's form is part of the case: a symbolic link given as a path has a text of its own,
    // while the same link as a URL is refused as not a regular image file. 21 files is one over
    // the limit, and an empty list is refused too.
    std::vector<Case> cases {
        { "21 files", twenty_one, "单批最多 20 页，请重新选择" },
        { "no files", {}, "请选择 1–20 页图片" },
        { "heic named jpg", { put("photo.jpg", heic()) }, "仅支持真实 JPEG、PNG、WebP 图片；HEIC 请先转换" },
        { "empty file", { put("empty.png", {}) }, "单张图片为空或超过 20 MiB" },
        { "symbolic link", { folder.path() / "link.png" }, "不读取符号链接图片，请选择原始文件" },
        { "dangling link", { folder.path() / "dangling.png" }, "不读取符号链接图片，请选择原始文件" },
        { "link as url", { url("link.png") }, "所选目标不是普通图片文件" },
        { "folder", { folder.path() / "dir.png" }, "所选目标不是普通图片文件" },
        { "folder as url", { url("dir.png") }, "所选目标不是普通图片文件" },
        { "fifo", { folder.path() / "pipe.png" }, "所选目标不是普通图片文件" },
        { "fifo as url", { url("pipe.png") }, "所选目标不是普通图片文件" },
        { "device", { std::filesystem::path("/dev/zero") }, "所选目标不是普通图片文件" },
        { "device as url", { framework::DialogUrl { "file:///dev/zero" } }, "所选目标不是普通图片文件" },
        { "missing", { folder.path() / "missing.png" }, "所选图片不可读取或权限已撤销" },
        { "remote url", { framework::DialogUrl { "https://x/a.png" } }, "所选图片不可读取或权限已撤销" },
        // A regular file whose first read fails (EIO: nothing is mapped at address 0).
        { "read fails", { std::filesystem::path("/proc/self/mem") }, "读取图片失败" },
        { "second is bad", { put("ok.png", png), put("bad.png", bytes_of("GIF89a....")) },
            "仅支持真实 JPEG、PNG、WebP 图片；HEIC 请先转换" },
    };
    if (!root)
        cases.push_back({ "no permission", { unreadable }, "所选图片不可读取或权限已撤销" });
    for (auto const& c : cases) {
        auto [id, generation, answer] = pick(c.entries);
        EXPECT_EQ(message(answer), c.expected) << c.what;
        expect_gone(id, generation);
    }
    EXPECT_EQ(read_file(folder.path() / "real.png"), png);
}

TEST_F(ImagePick, the_first_bytes_decide_the_type_whatever_the_name_says)
{
    auto const png_signature = make_png(8);
    // Cuts the bytes to size, or pads them. The short cases stop one byte before a signature is
    // complete: 7 of 8 for PNG, 2 of 3 for JPEG, 11 of 12 for WebP.
    auto const with = [](std::vector<std::uint8_t> bytes, std::size_t size) {
        bytes.resize(size, 0x33);
        return bytes;
    };
    std::vector<std::uint8_t> riff_at_wrong_place(16, 0x44);
    std::memcpy(riff_at_wrong_place.data(), "RIFF", 4);
    std::memcpy(riff_at_wrong_place.data() + 7, "WEBP", 4);
    struct {
        char const* file;
        std::vector<std::uint8_t> bytes;
        std::string mime; // empty: refused
        std::string name;
    } const cases[] = {
        { "sig.webp", png_signature, "image/png", "sig.png" },
        { "short.png", with(png_signature, 7), "", "" },
        { "tiny.png", jpeg(3), "image/jpeg", "tiny.jpg" },
        { "two.jpg", with(jpeg(3), 2), "", "" },
        { "w.png", webp(12), "image/webp", "w.webp" },
        { "w11.webp", with(webp(12), 11), "", "" },
        { "offset.webp", riff_at_wrong_place, "", "" },
    };
    for (auto const& c : cases) {
        auto [id, generation, answer] = pick_paths({ put(c.file, c.bytes) });
        // A refused pick has ended its operation already; an accepted one is left unread and has
        // to be cancelled at the end of the turn.
        if (c.mime.empty()) {
            EXPECT_EQ(message(answer), "仅支持真实 JPEG、PNG、WebP 图片；HEIC 请先转换") << c.file;
            continue;
        }
        auto selection = record(answer);
        ASSERT_EQ(selection["files"].size(), 1u) << c.file;
        EXPECT_EQ(selection["files"][0]["mime"], c.mime) << c.file;
        EXPECT_EQ(selection["files"][0]["name"], c.name) << c.file;
        call("native_cancel_file_operation", args(id, generation));
    }
}

TEST_F(ImagePick, a_file_url_is_read_like_its_path)
{
    auto const png = make_png(64);
    put("from url.png", png);
    // %20 must be decoded, both to find the file and to give the name in the answer.
    auto [id, generation, answer] = pick({ framework::DialogUrl { "file://" + folder.path().string() + "/from%20url.png" } });
    auto selection = record(answer);
    ASSERT_EQ(selection["files"].size(), 1u);
    EXPECT_EQ(selection["files"][0]["name"], "from url.png");
}

TEST_F(ImagePick, names_follow_the_content_and_drop_what_a_file_name_cannot_hold)
{
    auto const png = make_png(64);
    // Colon, asterisk and question mark are dropped, so a:b*c? becomes abc; dots and spaces go at
    // both ends; 70 letters are cut to 64, not counting the ending. A stem with nothing left is
    // named after its place in the batch, and one that is not UTF-8 gets a fixed name.
    struct {
        std::string file;
        std::string expected;
    } const cases[] = {
        { "\xc2\x80\xc2\x9f.png", "Quillarium-1.png" },
        { " .dots and spaces. .png", "dots and spaces.png" },
        { ".hidden", "hidden.png" },
        { "a:b*c?.jpg", "abc.png" },
        { std::string(70, 'n') + ".png", std::string(64, 'n') + ".png" },
        { "\xff\xfe.png", "Quillarium-image.png" },
    };
    for (auto const& c : cases) {
        auto [id, generation, answer] = pick_paths({ put(c.file, png) });
        auto selection = record(answer);
        ASSERT_EQ(selection["files"].size(), 1u) << c.file;
        EXPECT_EQ(selection["files"][0]["name"], c.expected) << c.file;
        call("native_cancel_file_operation", args(id, generation));
    }
    // Position in the batch, counted from 1.
    auto [id, generation, answer] = pick_paths({ put("a.png", png), put("b.png", png), put("\x7f.png", png) });
    // The first two keep their names, so the number is the place among the images and not a count
    // of renamed ones.
    EXPECT_EQ(record(answer)["files"][2]["name"], "Quillarium-3.png");
}

TEST_F(ImagePick, size_limits_of_one_image_and_of_the_batch)
{
    auto const big = folder.path() / "big.png";
    {
        // The signature is written first and the file then stretched to 21 MiB, so only the size
        // can be at fault.
        write_file(big, make_png(64));
        ::truncate(big.c_str(), 21 * 1024 * 1024);
    }
    auto [id, generation, answer] = pick_paths({ big });
    EXPECT_EQ(message(answer), "单张图片超过 20 MiB");
    expect_gone(id, generation);

    auto const exact = folder.path() / "exact.png";
    write_file(exact, make_png(64));
    ::truncate(exact.c_str(), 20'971'520);
    auto [id2, generation2, answer2] = pick_paths({ exact });
    // 20,971,520 bytes is 20 * 1024 * 1024, so the limit itself still passes.
    EXPECT_EQ(record(answer2)["files"][0]["byteLength"], 20'971'520);
    call("native_cancel_file_operation", args(id2, generation2));

    // Six times 20 MiB is 120 MiB, over the 100 MiB of a batch, though each image alone is
    // allowed. The same file may be picked repeatedly and counts each time.
    auto [id3, generation3, answer3] = pick_paths({ exact, exact, exact, exact, exact, exact });
    EXPECT_EQ(message(answer3), "整批图片超过 100 MiB");
    expect_gone(id3, generation3);
}

TEST_F(ImagePick, twenty_images_of_5_mib_fill_a_batch)
{
    auto const image = folder.path() / "five.jpg";
    write_file(image, jpeg(5 * 1024 * 1024));
    // 20 times 5 MiB is exactly 100 MiB, so both the page limit and the batch limit are reached
    // but not passed.
    std::vector<std::filesystem::path> paths(20, image);
    auto [id, generation, answer] = pick_paths(paths);
    auto selection = record(answer);
    ASSERT_EQ(selection["files"].size(), 20u);
    // Each entry has its own ticket although the file is the same, and the twentieth read ends the
    // operation.
    for (auto const& file : selection["files"])
        EXPECT_EQ(framework::testing::bytes_of(read(id, generation, file["ticket"]))->size(), 5u * 1024 * 1024);
    expect_gone(id, generation);
}

TEST_F(ImagePick, a_file_that_grows_while_it_is_read_is_bounded)
{
    auto const growing = folder.path() / "growing.png";
    // 520 bytes below the limit, so the first appended chunk of 64 KiB already goes past it while
    // the pick may be reading.
    write_file(growing, make_png(20'971'000));
    std::atomic<bool> stop = false;
    std::thread writer([&] {
        int fd = ::open(growing.c_str(), O_WRONLY | O_APPEND);
        std::vector<char> chunk(64 * 1024, 'g');
        while (!stop)
            if (::write(fd, chunk.data(), chunk.size()) < 0)
                break;
        ::close(fd);
    });
    auto [id, generation, answer] = pick_paths({ growing });
    // Must come before the join, as the writer loops until it sees it.
    stop = true;
    writer.join();
    // How far the writer got is a matter of timing. Both outcomes are right: a refusal for size,
    // or a size within the limit.
    if (auto text = framework::testing::error_message_of(answer)) {
        EXPECT_EQ(*text, "单张图片超过 20 MiB");
    } else {
        auto size = record(answer)["files"][0]["byteLength"].get<std::uint64_t>();
        EXPECT_LE(size, 20'971'520u);
    }
}

TEST_F(ImagePick, cancelling_while_the_window_is_open_answers_at_once)
{
    auto [id, generation] = begin();
    dialogs->script_hold();
    auto pending = app->invoke_async("native_pick_images", framework::JsonPayload { args(id, generation).dump() });
    // The cancel has to meet an open window; sent earlier it could end the operation before the
    // pick had claimed it.
    ASSERT_TRUE(dialogs->wait_for_shown(1));
    EXPECT_EQ(record(call("native_cancel_file_operation", args(id, generation))), true);
    // The window is still held, so an answer within 2 s can only come from the cancel.
    ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(message(pending.get()), "文件选择已取消");
    // The window may still answer after the cancel; that answer must change nothing.
    dialogs->answer_held_open(std::vector<framework::DialogEntry> { put("late.png", make_png(10)) });
    expect_gone(id, generation);
}

TEST_F(ImagePick, a_window_without_an_answer_or_a_second_claim_is_refused)
{
    auto [id, generation] = begin();
    // script_close ends the window without any answer, which is an error; closing by the user is
    // DialogDismissed and is not.
    dialogs->script_close();
    EXPECT_EQ(message(call("native_pick_images", args(id, generation))), "系统文件窗口未返回结果");
    expect_gone(id, generation);

    auto [id2, generation2] = begin();
    dialogs->script_hold();
    auto pending = app->invoke_async("native_pick_images", framework::JsonPayload { args(id2, generation2).dump() });
    ASSERT_TRUE(dialogs->wait_for_shown(2));
    EXPECT_EQ(message(call("native_pick_images", args(id2, generation2))), "文件操作已经领取，不能重复打开系统窗口");
    Json select = args(id2, generation2);
    select["filename"] = "a.pdf";
    select["kind"] = "pdf";
    EXPECT_EQ(message(call("native_select_save_target", select)), "文件操作已经领取，不能重复打开系统窗口");
    // The refused second claims did not disturb the first: its window is still there to be closed,
    // and its own call answers.
    EXPECT_TRUE(dialogs->close_held());
    EXPECT_EQ(message(pending.get()), "系统文件窗口未返回结果");
}

TEST_F(ImagePick, the_deadline_passing_while_the_window_is_open_answers_expired)
{
    auto clock = std::make_shared<platform::FakeMonotonicClock>();
    start({ .timings = { .operation_lifetime = 300ms }, .clock = clock });
    auto [id, generation] = begin();
    dialogs->script_hold();
    auto pending = app->invoke_async("native_pick_images", framework::JsonPayload { args(id, generation).dump() });
    ASSERT_TRUE(dialogs->wait_for_shown(1));
    clock->advance(300ms);
    // The same wait ended by the clock has a text of its own, different from the one after a
    // cancel.
    EXPECT_EQ(message(pending.get()), "文件选择已过期");
    expect_gone(id, generation);
}

TEST_F(ImagePick, an_unread_batch_ends_with_the_deadline)
{
    auto clock = std::make_shared<platform::FakeMonotonicClock>();
    start({ .timings = { .operation_lifetime = 400ms }, .clock = clock });
    auto [id, generation, answer] = pick_paths({ put("a.png", make_png(100)) });
    auto ticket = record(answer)["files"][0]["ticket"].get<std::string>();
    clock->advance(400ms);
    // The expiry task releases the batch by itself; no command has to come first.
    auto const released = [&] {
        auto locked = lock_now();
        return !(*locked)->current;
    };
    EXPECT_TRUE(settles(released));
    // The ticket was never used, so the refusal comes from the operation having ended.
    EXPECT_EQ(message(read(id, generation, ticket)), "文件操作已取消、过期或不属于当前代际");
}
