#include "platform/save_file.hpp"

#include "platform/posix_io.hpp"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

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
    std::string name = ".tmp";
    while (name.size() < 10) {
        std::array<std::uint8_t, 16> bytes {};
        random.fill(bytes);
        for (auto byte : bytes) {
            if (byte >= 248) // 248 = 4 * 62
                continue;
            name.push_back(temporary_name_alphabet[byte % 62]);
            if (name.size() == 10)
                break;
        }
    }
    return name;
}

} // namespace

bool is_temporary_name(std::string_view name)
{
    if (name.size() != 10 || !name.starts_with(".tmp"))
        return false;
    for (char c : name.substr(4))
        if (temporary_name_alphabet.find(c) == std::string_view::npos)
            return false;
    return true;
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
    if (m_fd >= 0 && !m_kept && m_folder_fd >= 0)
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

bool PosixSaveFileSystem::is_folder_impl(std::filesystem::path const& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::expected<TemporaryFile, std::error_code> PosixSaveFileSystem::create_temporary_impl(
    std::filesystem::path const& folder, RandomSource& random, std::uint32_t max_names)
{
    // Everything after this works relative to the folder that was opened here, so
    // a folder swapped for a link later cannot redirect the file.
    int const folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder_fd < 0)
        return std::unexpected(last_error());
    std::error_code failure = std::make_error_code(std::errc::file_exists);
    for (std::uint32_t tried = 0; tried < max_names; ++tried) {
        auto name = draw_temporary_name(random);
        int const fd = ::openat(folder_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
            return make_file(folder_fd, fd, std::move(name));
        if (errno == EINTR) {
            continue;
        }
        if (errno != EEXIST) {
            failure = last_error();
            break;
        }
    }
    ::close(folder_fd);
    return std::unexpected(failure);
}

std::expected<void, std::error_code> PosixSaveFileSystem::write_all_impl(TemporaryFile& file, std::span<std::uint8_t const> bytes)
{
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
