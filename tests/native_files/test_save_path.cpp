/*
 * Exercises strict Base64 decoding, the conversion of file URLs to paths, and the save-file layer
 * against real folders on disk. The save tests follow one path: open a folder, create a temporary
 * file in it, write, move it to a final name without replacing anything, then sync the folder.
 * create_in joins the first two steps, and a TemporaryFolder gives each save test a directory of
 * its own to list afterwards. Results are checked with direct system calls and directory listings
 * as well as through the layer's own answers.
 */
#include "platform/save_file.hpp"

#include "codec/base64.hpp"
#include "files_fixture.hpp"
#include "framework/dialog.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace files_test;

TEST(StrictBase64, decodes_what_the_encoder_writes_and_refuses_everything_else)
{
    // The sizes cover each remainder modulo 3: 3 and 15 need no padding, 2, 5 and 17 need one '=',
    // and 1, 4, 16 and 1000 need two. Size 0 must decode as a success with no bytes.
    for (std::size_t size : { 0u, 1u, 2u, 3u, 4u, 5u, 15u, 16u, 17u, 1000u }) {
        std::vector<std::uint8_t> bytes(size);
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
        auto text = codec::encode_base64(bytes);
        std::vector<std::uint8_t> out(codec::base64_decode_capacity(text.size()));
        auto decoded = codec::decode_base64_strict(text, out.data());
        ASSERT_TRUE(decoded) << size;
        // The capacity is worked out from the text length alone, so the returned count trims the
        // buffer before the comparison.
        out.resize(*decoded);
        EXPECT_EQ(out, bytes) << size;
    }
    // Besides wrong lengths, misplaced padding and foreign symbols, the list holds texts whose
    // last symbol has unused bits set. "YQ==" is the letter a, while R in "YR==" is 010001 and its
    // low four bits would be lost.
    char const* const refused[] = {
        "YQ",
        "YQ=",
        "YR==",
        "YWJ=",
        "Y===",
        "====",
        "YQ==YWJj",
        "YW Jj",
        "YWJj\n",
        "YW-_",
        "YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp=",
        "YWJjZGVmZ2hpamtsbW5vcHFy\\3R1",
    };
    for (auto const* text : refused) {
        std::vector<std::uint8_t> out(codec::base64_decode_capacity(std::strlen(text)) + 8);
        EXPECT_FALSE(codec::decode_base64_strict(text, out.data())) << text;
    }
}

TEST(StrictBase64, an_invalid_symbol_is_found_in_every_position_of_a_long_text)
{
    // 300 bytes divide evenly by 3, so the text is 400 symbols without padding and each replaced
    // position held a data symbol.
    auto text = codec::encode_base64(std::vector<std::uint8_t>(300, 0x5a));
    std::vector<std::uint8_t> out(codec::base64_decode_capacity(text.size()));
    for (std::size_t i = 0; i < text.size() - 2; ++i) {
        auto broken = text;
        broken[i] = '.';
        EXPECT_FALSE(codec::decode_base64_strict(broken, out.data())) << i;
    }
}

TEST(FileUrl, converts_only_local_file_urls)
{
    // An empty path means the URL must be refused. The scheme is matched without regard to case,
    // and localhost counts as no host. The raw NUL row gives its length, 11, because a view made
    // from the bare literal would stop at the NUL.
    struct {
        std::string_view url;
        std::optional<std::string> path;
    } const cases[] = {
        { "file:///home/a/b%20c.png", "/home/a/b c.png" },
        { "FILE://localhost/x.png", "/x.png" },
        { "file:///%E6%88%90.png", "/\xe6\x88\x90.png" },
        { "file://server/x.png", std::nullopt },
        { "https://x/y.png", std::nullopt },
        { "file:/x.png", std::nullopt },
        { "file:///a%2", std::nullopt },
        { "file:///a%00b", std::nullopt },
        { std::string_view("file:///a\0b", 11), std::nullopt },
        { "file:///a?b", std::nullopt },
    };
    for (auto const& c : cases) {
        auto path = framework::file_url_to_path(c.url);
        EXPECT_EQ(path.has_value(), c.path.has_value()) << c.url;
        if (path && c.path) {
            EXPECT_EQ(path->string(), *c.path) << c.url;
        }
    }
}

namespace {

// The opened folder is moved into the temporary file's creation, and a failure to open is passed
// on unchanged.
std::expected<platform::TemporaryFile, std::error_code> create_in(platform::SaveFileSystem& files, std::filesystem::path const& path)
{
    auto folder = files.open_folder(path);
    if (!folder)
        return std::unexpected(folder.error());
    return files.create_temporary(std::move(*folder), platform::system_random_source());
}

} // namespace

TEST(SaveFileSystem, a_temporary_file_is_private_named_as_required_and_deleted_unless_moved)
{
    TemporaryFolder folder;
    platform::PosixSaveFileSystem files(platform::MoveMethod::RenameNoReplace, platform::TemporaryMethod::Named);
    {
        // The inner block ends the file's life before the last check, so its destructor has to
        // remove the directory entry.
        auto file = create_in(files, folder.path());
        ASSERT_TRUE(file);
        EXPECT_TRUE(platform::is_temporary_name(file->name())) << file->name();
        struct stat status {};
        ASSERT_EQ(::fstat(file->fd(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        EXPECT_EQ(folder.names(), std::vector<std::string> { file->name() });
        // Held locked while open, so that no other process's sweep takes it.
        int const other = ::open((folder.path() / file->name()).c_str(), O_RDWR | O_CLOEXEC);
        // flock locks belong to an open file description. This second open has its own, so it
        // conflicts with the first even inside one process.
        EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
        ::close(other);
    }
    EXPECT_TRUE(folder.names().empty());
}

TEST(SaveFileSystem, both_move_methods_refuse_to_replace_and_keep_the_file_when_they_succeed)
{
    struct {
        platform::MoveMethod move;
        platform::TemporaryMethod temporary;
    } const methods[] = {
        { platform::MoveMethod::RenameNoReplace, platform::TemporaryMethod::Named },
        { platform::MoveMethod::LinkUnlink, platform::TemporaryMethod::Named },
        { platform::MoveMethod::RenameNoReplace, platform::TemporaryMethod::Unnamed },
    };
    for (auto [move, temporary] : methods) {
        TemporaryFolder folder;
        platform::PosixSaveFileSystem files(move, temporary);
        write_file(folder.path() / "taken.pdf", "theirs");
        auto file = create_in(files, folder.path());
        ASSERT_TRUE(file);
        ASSERT_TRUE(files.write_all(*file, bytes_of("ours")));
        // A refused move must leave the temporary file usable, since the same object is moved to a
        // free name next.
        EXPECT_FALSE(files.move_no_replace(*file, "taken.pdf"));
        EXPECT_EQ(read_file(folder.path() / "taken.pdf"), bytes_of("theirs"));
        ASSERT_TRUE(files.move_no_replace(*file, "new.pdf"));
        EXPECT_TRUE(file->kept());
        EXPECT_TRUE(files.sync_folder(*file));
        // Closing before the listing shows that a kept file survives its handle and that no
        // temporary name remains beside it.
        file->close();
        EXPECT_EQ(folder.names(), (std::vector<std::string> { "new.pdf", "taken.pdf" }));
        EXPECT_EQ(read_file(folder.path() / "new.pdf"), bytes_of("ours"));
    }
}

TEST(SaveFileSystem, a_folder_replaced_by_a_link_is_not_followed)
{
    TemporaryFolder folder;
    std::filesystem::create_directory(folder.path() / "real");
    std::filesystem::create_directory_symlink(folder.path() / "real", folder.path() / "link");
    platform::PosixSaveFileSystem files;
    // The link points to an existing folder, so an open that followed it would succeed.
    EXPECT_FALSE(files.open_folder(folder.path() / "link"));
    EXPECT_TRUE(std::filesystem::is_empty(folder.path() / "real"));
}

TEST(SaveFileSystem, an_unnamed_temporary_file_is_private_and_never_shows_in_the_folder_unless_moved)
{
    TemporaryFolder folder;
    platform::PosixSaveFileSystem files;
    {
        auto file = create_in(files, folder.path());
        ASSERT_TRUE(file);
        // With the default constructor the temporary file has no name, so its mode can be read
        // only through the descriptor.
        EXPECT_TRUE(file->name().empty());
        struct stat status {};
        ASSERT_EQ(::fstat(file->fd(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        ASSERT_TRUE(files.write_all(*file, bytes_of("ours")));
        EXPECT_TRUE(folder.names().empty());
    }
    EXPECT_TRUE(folder.names().empty());
}

TEST(SaveFileSystem, an_opened_folder_knows_its_identity_and_finds_entries_without_following_links)
{
    TemporaryFolder folder;
    // The target does not exist, so a lookup that followed the link would report the entry as
    // absent.
    std::filesystem::create_directory_symlink(folder.path() / "nowhere", folder.path() / "dangling");
    platform::PosixSaveFileSystem files;
    auto opened = files.open_folder(folder.path());
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->identity(), files.folder_identity(folder.path()));
    EXPECT_TRUE(files.entry_exists_in(*opened, "dangling"));
    EXPECT_FALSE(files.entry_exists_in(*opened, "absent"));
    EXPECT_FALSE(files.folder_identity(folder.path() / "dangling"));
}
