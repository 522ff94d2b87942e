#pragma once

// The file-system steps of saving a new document: a temporary file beside the
// target, written, flushed and moved to the target name without ever replacing
// what is there. A failure at any step before the move deletes the temporary file.
// The folder is opened once and every step works relative to that handle.

#include "platform/random.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace platform {

class SaveFileSystem;

// Which folder an entry is, as the file system tells them apart.
struct FolderIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(FolderIdentity const&) const = default;
};

// A folder opened without following a final link, and its identity as opened.
class FolderHandle {
public:
    FolderHandle(FolderHandle&& other) noexcept;
    FolderHandle& operator=(FolderHandle&& other) noexcept;
    FolderHandle(FolderHandle const&) = delete;
    FolderHandle& operator=(FolderHandle const&) = delete;
    ~FolderHandle();

    int fd() const { return m_fd; }
    FolderIdentity identity() const { return m_identity; }
    // Hands the descriptor over to a new owner.
    int release() { return std::exchange(m_fd, -1); }

private:
    friend class PosixSaveFileSystem;
    FolderHandle(int fd, FolderIdentity identity);

    int m_fd = -1;
    FolderIdentity m_identity;
};

// A new temporary file in an open folder. Unless it was moved to its final name,
// releasing it deletes the file (a failing deletion is ignored) and closes it.
class TemporaryFile {
public:
    TemporaryFile() = default;
    TemporaryFile(TemporaryFile&& other) noexcept;
    TemporaryFile& operator=(TemporaryFile&& other) noexcept;
    TemporaryFile(TemporaryFile const&) = delete;
    TemporaryFile& operator=(TemporaryFile const&) = delete;
    ~TemporaryFile();

    bool is_open() const { return m_fd >= 0; }
    // The entry's current name inside its folder: a temporary name, empty for a file
    // that has no name yet, or the target name once moved.
    std::string const& name() const { return m_name; }
    bool kept() const { return m_kept; }
    int fd() const { return m_fd; }
    int folder_fd() const { return m_folder_fd; }

    // Closes the file; an unkept file is deleted first.
    void close();

private:
    friend class SaveFileSystem;
    friend class PosixSaveFileSystem;
    TemporaryFile(int folder_fd, int fd, std::string name);

    int m_folder_fd = -1;
    int m_fd = -1;
    std::string m_name;
    bool m_kept = false;
};

// The steps in the order the save runs them; the test double fails them by name.
enum class SaveStep : std::uint8_t {
    EntryStatus,
    Canonical,
    IsFolder,
    OpenFolder,
    CreateTemporary,
    SweepLeftovers,
    Write,
    Flush,
    MakeNormal,
    Move,
    MakeTemporary,
    SyncFolder,
    Rewind,
    ReadBack,
};

inline constexpr std::uint32_t temporary_name_tries = 65'536;

// Each public step checks nothing itself and calls its `*_impl`; the real Linux
// implementation and the fault-injecting double override them.
class SaveFileSystem {
public:
    virtual ~SaveFileSystem() = default;

    // True when the path's own entry can be read without following a final link:
    // anything there, a dangling link included. Any failure of the query is "absent".
    bool entry_exists(std::filesystem::path const& path) { return entry_exists_impl(path); }
    // Absolute, links resolved, as the file system reports it.
    std::expected<std::filesystem::path, std::error_code> canonical(std::filesystem::path const& path)
    {
        return canonical_impl(path);
    }
    // Follows links; none unless the path is a folder.
    std::optional<FolderIdentity> folder_identity(std::filesystem::path const& path) { return folder_identity_impl(path); }
    // The folder itself, not followed if it is a link.
    std::expected<FolderHandle, std::error_code> open_folder(std::filesystem::path const& path) { return open_folder_impl(path); }
    // As entry_exists, for a name inside an open folder.
    bool entry_exists_in(FolderHandle const& folder, std::string_view name) { return entry_exists_in_impl(folder, name); }
    // A new file in `folder`, mode 0600, which owns the folder from then on. Where the
    // file system allows it the file has no name until it is moved, so nothing is
    // left behind if the process dies; otherwise it is created new under a temporary
    // name (hidden, and this program's alone), trying at most `max_names` names, and
    // held under an advisory lock (flock) for as long as it is open.
    std::expected<TemporaryFile, std::error_code> create_temporary(FolderHandle folder, RandomSource& random,
        std::uint32_t max_names = temporary_name_tries)
    {
        return create_temporary_impl(std::move(folder), random, max_names);
    }
    // Removes from the named file's folder what saves killed before they ended left
    // there: regular files with a temporary name, owned and moded as `file` is, last
    // written more than `older_than` ago (longer than a save can take) and not locked
    // by a live save. No other entry is touched and no link is followed. Failures are
    // ignored; an unnamed file cannot be left behind, so for one nothing is done.
    void sweep_leftovers(TemporaryFile const& file, std::chrono::nanoseconds older_than)
    {
        sweep_leftovers_impl(file, older_than);
    }
    // Repeats interrupted writes; a write that accepts nothing fails. The write-back
    // of what it wrote starts at once, where the file system allows it.
    std::expected<void, std::error_code> write_all(TemporaryFile& file, std::span<std::uint8_t const> bytes)
    {
        return write_all_impl(file, bytes);
    }
    std::expected<void, std::error_code> flush(TemporaryFile& file) { return flush_impl(file); }
    // Temporary files are private (0600); a saved file gets the ordinary mode.
    std::expected<void, std::error_code> make_normal(TemporaryFile& file) { return make_normal_impl(file); }
    std::expected<void, std::error_code> make_temporary(TemporaryFile& file) { return make_temporary_impl(file); }
    // Gives the file `target_name` in its folder unless something is there already;
    // on success the file is kept.
    std::expected<void, std::error_code> move_no_replace(TemporaryFile& file, std::string_view target_name)
    {
        return move_no_replace_impl(file, target_name);
    }
    // Makes the move itself durable.
    std::expected<void, std::error_code> sync_folder(TemporaryFile& file) { return sync_folder_impl(file); }
    std::expected<void, std::error_code> rewind(TemporaryFile& file) { return rewind_impl(file); }
    // Reads from the current offset until the end or until `out` is full; answers
    // the count read.
    std::expected<std::size_t, std::error_code> read_back(TemporaryFile& file, std::span<std::uint8_t> out)
    {
        return read_back_impl(file, out);
    }

protected:
    // What a subclass needs to build and mark temporary files.
    static TemporaryFile make_file(int folder_fd, int fd, std::string name) { return TemporaryFile(folder_fd, fd, std::move(name)); }
    static void mark_kept(TemporaryFile& file, std::string name)
    {
        file.m_kept = true;
        file.m_name = std::move(name);
    }

    virtual bool entry_exists_impl(std::filesystem::path const& path) = 0;
    virtual std::expected<std::filesystem::path, std::error_code> canonical_impl(std::filesystem::path const& path) = 0;
    virtual std::optional<FolderIdentity> folder_identity_impl(std::filesystem::path const& path) = 0;
    virtual std::expected<FolderHandle, std::error_code> open_folder_impl(std::filesystem::path const& path) = 0;
    virtual bool entry_exists_in_impl(FolderHandle const& folder, std::string_view name) = 0;
    virtual std::expected<TemporaryFile, std::error_code> create_temporary_impl(FolderHandle folder, RandomSource& random,
        std::uint32_t max_names)
        = 0;
    virtual void sweep_leftovers_impl(TemporaryFile const& file, std::chrono::nanoseconds older_than) = 0;
    virtual std::expected<void, std::error_code> write_all_impl(TemporaryFile& file, std::span<std::uint8_t const> bytes) = 0;
    virtual std::expected<void, std::error_code> flush_impl(TemporaryFile& file) = 0;
    virtual std::expected<void, std::error_code> make_normal_impl(TemporaryFile& file) = 0;
    virtual std::expected<void, std::error_code> make_temporary_impl(TemporaryFile& file) = 0;
    virtual std::expected<void, std::error_code> move_no_replace_impl(TemporaryFile& file, std::string_view target_name) = 0;
    virtual std::expected<void, std::error_code> sync_folder_impl(TemporaryFile& file) = 0;
    virtual std::expected<void, std::error_code> rewind_impl(TemporaryFile& file) = 0;
    virtual std::expected<std::size_t, std::error_code> read_back_impl(TemporaryFile& file, std::span<std::uint8_t> out) = 0;
};

// How the real implementation moves without replacing.
enum class MoveMethod : std::uint8_t {
    RenameNoReplace, // renameat2(RENAME_NOREPLACE), falling back to link + unlink where unsupported
    LinkUnlink,      // link + unlink only (exercises the fallback)
};

// How the real implementation creates the temporary file.
enum class TemporaryMethod : std::uint8_t {
    Unnamed, // O_TMPFILE, named only by the move; a named file where the file system cannot
    Named,   // a named file only (exercises the fallback)
};

// Linux: lstat, realpath, stat, open(O_DIRECTORY|O_NOFOLLOW) and fstat of the folder,
// then relative to it fstatat, openat(O_TMPFILE) or openat(O_CREAT|O_EXCL|O_NOFOLLOW)
// and flock, the sweep's readdir, fstatat, flock and unlinkat, write, fsync, fchmod, linkat of the unnamed file or renameat2 or linkat + unlinkat,
// fsync of the folder, lseek, read.
class PosixSaveFileSystem : public SaveFileSystem {
public:
    explicit PosixSaveFileSystem(MoveMethod move = MoveMethod::RenameNoReplace, TemporaryMethod temporary = TemporaryMethod::Unnamed)
        : m_move(move)
        , m_temporary(temporary)
    {
    }

protected:
    bool entry_exists_impl(std::filesystem::path const& path) override;
    std::expected<std::filesystem::path, std::error_code> canonical_impl(std::filesystem::path const& path) override;
    std::optional<FolderIdentity> folder_identity_impl(std::filesystem::path const& path) override;
    std::expected<FolderHandle, std::error_code> open_folder_impl(std::filesystem::path const& path) override;
    bool entry_exists_in_impl(FolderHandle const& folder, std::string_view name) override;
    std::expected<TemporaryFile, std::error_code> create_temporary_impl(FolderHandle folder, RandomSource& random,
        std::uint32_t max_names) override;
    void sweep_leftovers_impl(TemporaryFile const& file, std::chrono::nanoseconds older_than) override;
    std::expected<void, std::error_code> write_all_impl(TemporaryFile& file, std::span<std::uint8_t const> bytes) override;
    std::expected<void, std::error_code> flush_impl(TemporaryFile& file) override;
    std::expected<void, std::error_code> make_normal_impl(TemporaryFile& file) override;
    std::expected<void, std::error_code> make_temporary_impl(TemporaryFile& file) override;
    std::expected<void, std::error_code> move_no_replace_impl(TemporaryFile& file, std::string_view target_name) override;
    std::expected<void, std::error_code> sync_folder_impl(TemporaryFile& file) override;
    std::expected<void, std::error_code> rewind_impl(TemporaryFile& file) override;
    std::expected<std::size_t, std::error_code> read_back_impl(TemporaryFile& file, std::span<std::uint8_t> out) override;

private:
    MoveMethod m_move;
    TemporaryMethod m_temporary;
};

std::shared_ptr<SaveFileSystem> posix_save_file_system();

// A named temporary file is this prefix and 6 random letters or digits: hidden, and
// named after the program so that no other program's file is taken for a leftover.
inline constexpr std::string_view temporary_name_prefix = ".quillarium-save-";
inline constexpr std::size_t temporary_name_random_chars = 6;
inline constexpr std::string_view temporary_name_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// True for the prefix followed by exactly 6 letters or digits.
bool is_temporary_name(std::string_view name);

} // namespace platform
