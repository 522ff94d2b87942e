#include "platform/picked_file.hpp"

#include "platform/posix_io.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace platform {

namespace {

using posix::last_error;

EntryKind kind_of(mode_t mode)
{
    if (S_ISREG(mode))
        return EntryKind::Regular;
    if (S_ISDIR(mode))
        return EntryKind::Folder;
    if (S_ISLNK(mode))
        return EntryKind::Link;
    return EntryKind::Other;
}

} // namespace

std::optional<EntryKind> query_entry(std::filesystem::path const& path)
{
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0)
        return std::nullopt;
    return kind_of(status.st_mode);
}

ReadableFile::ReadableFile(ReadableFile&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
{
}

ReadableFile& ReadableFile::operator=(ReadableFile&& other) noexcept
{
    if (this != &other) {
        close();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

void ReadableFile::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

std::expected<ReadableFile, std::error_code> open_for_reading(std::filesystem::path const& path)
{
    int const fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(last_error());
    return ReadableFile(fd);
}

std::expected<FileMetadata, std::error_code> read_metadata(ReadableFile const& file)
{
    struct stat status {};
    if (::fstat(file.fd(), &status) != 0)
        return std::unexpected(last_error());
    return FileMetadata { kind_of(status.st_mode), static_cast<std::uint64_t>(std::max<off_t>(status.st_size, 0)) };
}

std::expected<std::vector<std::uint8_t>, std::error_code> read_at_most(ReadableFile& file, std::size_t limit,
    std::size_t size_hint)
{
    std::vector<std::uint8_t> bytes;
    // One byte past the hint, so that a file of exactly the hinted size ends in one pass.
    bytes.resize(std::min(limit, std::max<std::size_t>(size_hint, 4096 - 1) + 1));
    std::size_t done = 0;
    while (done < limit) {
        if (done == bytes.size())
            bytes.resize(std::min(limit, bytes.size() * 2));
        auto const want = bytes.size() - done;
        auto const got = posix::read_full(file.fd(), std::span(bytes.data() + done, want));
        if (!got)
            return std::unexpected(got.error());
        done += *got;
        if (*got < want)
            break; // the file ended
    }
    bytes.resize(done);
    return bytes;
}

} // namespace platform
