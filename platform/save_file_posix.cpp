#include "platform/save_file.hpp"

#include "platform/posix_io.hpp"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace platform {

namespace {

using posix::last_error;

// The process's umask, read without changing it (umask(2) would race other threads).
mode_t process_umask()
{
    static mode_t const mask = [] {
        mode_t found = 022;
        if (FILE* status = std::fopen("/proc/self/status", "re")) {
            char line[256];
            while (std::fgets(line, sizeof line, status)) {
                unsigned value = 0;
                if (std::sscanf(line, "Umask: %o", &value) == 1) {
                    found = static_cast<mode_t>(value);
                    break;
                }
            }
            std::fclose(status);
        }
        return found;
    }();
    return mask;
}

std::string draw_temporary_name(RandomSource& random)
{
    // 6 draws from 62 symbols; rejection keeps them uniform.
    std::string name(temporary_name_prefix);
    std::size_t const length = temporary_name_prefix.size() + temporary_name_random_chars;
    while (name.size() < length) {
        std::array<std::uint8_t, 16> bytes {};
        random.fill(bytes);
        for (auto byte : bytes) {
            if (byte >= 248) // 248 = 4 * 62
                continue;
            name.push_back(temporary_name_alphabet[byte % 62]);
            if (name.size() == length)
                break;
        }
    }
    return name;
}

} // namespace

bool is_temporary_name(std::string_view name)
{
    if (name.size() != temporary_name_prefix.size() + temporary_name_random_chars || !name.starts_with(temporary_name_prefix))
        return false;
    for (char c : name.substr(temporary_name_prefix.size()))
        if (temporary_name_alphabet.find(c) == std::string_view::npos)
            return false;
    return true;
}

FolderHandle::FolderHandle(int fd, FolderIdentity identity)
    : m_fd(fd)
    , m_identity(identity)
{
}

FolderHandle::FolderHandle(FolderHandle&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
    , m_identity(other.m_identity)
{
}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_identity = other.m_identity;
    }
    return *this;
}

FolderHandle::~FolderHandle()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

TemporaryFile::TemporaryFile(int folder_fd, int fd, std::string name)
    : m_folder_fd(folder_fd)
    , m_fd(fd)
    , m_name(std::move(name))
{
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : m_folder_fd(std::exchange(other.m_folder_fd, -1))
    , m_fd(std::exchange(other.m_fd, -1))
    , m_name(std::move(other.m_name))
    , m_kept(other.m_kept)
{
}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept
{
    if (this != &other) {
        close();
        m_folder_fd = std::exchange(other.m_folder_fd, -1);
        m_fd = std::exchange(other.m_fd, -1);
        m_name = std::move(other.m_name);
        m_kept = other.m_kept;
    }
    return *this;
}

TemporaryFile::~TemporaryFile() { close(); }

void TemporaryFile::close()
{
    // An unnamed file goes with its last descriptor.
    if (m_fd >= 0 && !m_kept && m_folder_fd >= 0 && !m_name.empty())
        (void)::unlinkat(m_folder_fd, m_name.c_str(), 0);
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_folder_fd >= 0)
        ::close(m_folder_fd);
    m_fd = -1;
    m_folder_fd = -1;
}

bool PosixSaveFileSystem::entry_exists_impl(std::filesystem::path const& path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

std::expected<std::filesystem::path, std::error_code> PosixSaveFileSystem::canonical_impl(std::filesystem::path const& path)
{
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return std::unexpected(last_error());
    std::filesystem::path result(resolved);
    std::free(resolved);
    return result;
}

namespace {

FolderIdentity identity_of(struct stat const& status)
{
    return { static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino) };
}

} // namespace

std::optional<FolderIdentity> PosixSaveFileSystem::folder_identity_impl(std::filesystem::path const& path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return std::nullopt;
    return identity_of(status);
}

std::expected<FolderHandle, std::error_code> PosixSaveFileSystem::open_folder_impl(std::filesystem::path const& path)
{
    int const fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(last_error());
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        auto const error = last_error();
        ::close(fd);
        return std::unexpected(error);
    }
    return FolderHandle(fd, identity_of(status));
}

bool PosixSaveFileSystem::entry_exists_in_impl(FolderHandle const& folder, std::string_view name)
{
    std::string const entry(name);
    struct stat status {};
    return ::fstatat(folder.fd(), entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

std::expected<TemporaryFile, std::error_code> PosixSaveFileSystem::create_temporary_impl(
    FolderHandle folder, RandomSource& random, std::uint32_t max_names)
{
    if (m_temporary == TemporaryMethod::Unnamed) {
        int fd = -1;
        do
            fd = ::openat(folder.fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        while (fd < 0 && errno == EINTR);
        if (fd >= 0)
            return make_file(folder.release(), fd, std::string());
        // Only a file system or kernel without unnamed files falls back.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return std::unexpected(last_error());
    }
    std::error_code failure = std::make_error_code(std::errc::file_exists);
    for (std::uint32_t tried = 0; tried < max_names; ++tried) {
        auto name = draw_temporary_name(random);
        int const fd = ::openat(folder.fd(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // Tells another process's sweep that this file is in use. Where the file
            // system has no locks, its age alone keeps it from the sweep.
            (void)::flock(fd, LOCK_EX | LOCK_NB);
            return make_file(folder.release(), fd, std::move(name));
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EEXIST) {
            failure = last_error();
            break;
        }
    }
    return std::unexpected(failure);
}

namespace {

bool same_entry(struct stat const& a, struct stat const& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the entry was last written more than `older_than` before `now`; a time
// in the future (a clock set back) is young.
bool written_before(struct stat const& status, struct timespec const& now, std::chrono::nanoseconds older_than)
{
    auto const as_duration = [](struct timespec const& time) {
        return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
    };
    return as_duration(now) - as_duration(status.st_mtim) > older_than;
}

// Removes one candidate of the sweep when it is a leftover of ours.
void remove_if_leftover(int folder_fd, std::string const& name, struct stat const& ours, struct timespec const& now,
    std::chrono::nanoseconds older_than)
{
    struct stat listed {};
    if (::fstatat(folder_fd, name.c_str(), &listed, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (!S_ISREG(listed.st_mode) || listed.st_uid != ours.st_uid || (listed.st_mode & 07777) != (ours.st_mode & 07777)
        || !written_before(listed, now, older_than))
        return;
    // Opened for writing: where locks are carried over the network, an exclusive
    // lock needs it.
    int const fd = ::openat(folder_fd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat opened {};
    // A live save holds its file locked until it ends; a killed one's lock went with
    // its process. The name is checked again, so that what is removed is what was
    // found unlocked.
    struct stat again {};
    if (::fstat(fd, &opened) == 0 && same_entry(opened, listed) && ::flock(fd, LOCK_EX | LOCK_NB) == 0
        && ::fstatat(folder_fd, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0 && same_entry(again, opened))
        (void)::unlinkat(folder_fd, name.c_str(), 0);
    ::close(fd);
}

} // namespace

void PosixSaveFileSystem::sweep_leftovers_impl(TemporaryFile const& file, std::chrono::nanoseconds older_than)
{
    if (file.name().empty())
        return;
    // Leftovers look like the file just made: its owner and mode are what this file
    // system gives a temporary file of ours (0600 and this user where it keeps them).
    struct stat ours {};
    if (::fstat(file.fd(), &ours) != 0)
        return;
    // The listing takes a descriptor of its own of the same folder.
    int const listing_fd = ::openat(file.folder_fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0)
        return;
    DIR* listing = ::fdopendir(listing_fd);
    if (!listing) {
        ::close(listing_fd);
        return;
    }
    std::vector<std::string> candidates;
    while (dirent const* entry = ::readdir(listing)) {
        std::string_view const name = entry->d_name;
        if (name != file.name() && is_temporary_name(name))
            candidates.emplace_back(name);
    }
    ::closedir(listing);

    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    for (auto const& name : candidates)
        remove_if_leftover(file.folder_fd(), name, ours, now, older_than);
}

std::expected<void, std::error_code> PosixSaveFileSystem::write_all_impl(TemporaryFile& file, std::span<std::uint8_t const> bytes)
{
    off_t const start = ::lseek(file.fd(), 0, SEEK_CUR);
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto const wrote = ::write(file.fd(), bytes.data() + done, bytes.size() - done);
        if (wrote < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(last_error());
        }
        if (wrote == 0)
            return std::unexpected(std::make_error_code(std::errc::io_error));
        done += static_cast<std::size_t>(wrote);
    }
    // Starts the write-back of what was just written, so that the flush finds little
    // left to do. Only a hint: where the file system cannot, the flush does it all.
    if (start >= 0)
        (void)::sync_file_range(file.fd(), start, static_cast<off_t>(done), SYNC_FILE_RANGE_WRITE);
    return {};
}

std::expected<void, std::error_code> PosixSaveFileSystem::flush_impl(TemporaryFile& file)
{
    if (::fsync(file.fd()) != 0)
        return std::unexpected(last_error());
    return {};
}

std::expected<void, std::error_code> PosixSaveFileSystem::make_normal_impl(TemporaryFile& file)
{
    if (::fchmod(file.fd(), 0666 & ~process_umask()) != 0)
        return std::unexpected(last_error());
    return {};
}

std::expected<void, std::error_code> PosixSaveFileSystem::make_temporary_impl(TemporaryFile& file)
{
    if (::fchmod(file.fd(), 0600) != 0)
        return std::unexpected(last_error());
    return {};
}

std::expected<void, std::error_code> PosixSaveFileSystem::move_no_replace_impl(TemporaryFile& file, std::string_view target_name)
{
    std::string const target(target_name);
    if (file.name().empty()) {
        // linkat never replaces. Through /proc it needs no privilege; AT_EMPTY_PATH
        // serves where /proc is not mounted and the process may use it.
        std::string const self = "/proc/self/fd/" + std::to_string(file.fd());
        int linked = ::linkat(AT_FDCWD, self.c_str(), file.folder_fd(), target.c_str(), AT_SYMLINK_FOLLOW);
        if (linked != 0 && errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0)
            linked = ::linkat(file.fd(), "", file.folder_fd(), target.c_str(), AT_EMPTY_PATH);
        if (linked != 0)
            return std::unexpected(last_error());
        mark_kept(file, target);
        return {};
    }
    if (m_move == MoveMethod::RenameNoReplace) {
        if (::renameat2(file.folder_fd(), file.name().c_str(), file.folder_fd(), target.c_str(), RENAME_NOREPLACE) == 0) {
            mark_kept(file, target);
            return {};
        }
        // Only a file system without the flag falls back; every other error is final.
        if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
            return std::unexpected(last_error());
    }
    // link(2) never replaces: an existing target makes it fail with EEXIST.
    if (::linkat(file.folder_fd(), file.name().c_str(), file.folder_fd(), target.c_str(), 0) != 0)
        return std::unexpected(last_error());
    (void)::unlinkat(file.folder_fd(), file.name().c_str(), 0);
    mark_kept(file, target);
    return {};
}

std::expected<void, std::error_code> PosixSaveFileSystem::sync_folder_impl(TemporaryFile& file)
{
    if (::fsync(file.folder_fd()) != 0)
        return std::unexpected(last_error());
    return {};
}

std::expected<void, std::error_code> PosixSaveFileSystem::rewind_impl(TemporaryFile& file)
{
    if (::lseek(file.fd(), 0, SEEK_SET) != 0)
        return std::unexpected(last_error());
    return {};
}

std::expected<std::size_t, std::error_code> PosixSaveFileSystem::read_back_impl(TemporaryFile& file, std::span<std::uint8_t> out)
{
    return posix::read_full(file.fd(), out);
}

std::shared_ptr<SaveFileSystem> posix_save_file_system()
{
    static auto const system = std::make_shared<PosixSaveFileSystem>();
    return system;
}

} // namespace platform
