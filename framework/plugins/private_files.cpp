/*
 * Creates, tightens and replaces files and folders that only their owner may read. Folders and
 * existing files are opened first and then inspected and changed through the descriptor, so both
 * steps act on the same object even if the path is renamed meanwhile. Replacing a file makes its
 * folder private, fills a temporary file beside it and renames that into place. Failures are
 * answered as text built from errno, so the order of calls around a failure matters.
 */
#include "framework/plugins/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace framework::plugins {

namespace {

// Reads errno, so it must run before any other call that could change it.
std::string failure(std::string_view what, std::filesystem::path const& path)
{
    return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

class Fd {
public:
    explicit Fd(int fd)
        : m_fd(fd)
    {
    }
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(Fd const&) = delete;
    Fd& operator=(Fd const&) = delete;
    int get() const { return m_fd; }
    // Hands the descriptor to the caller, who must close it; the destructor then finds -1 and does
    // nothing.
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

// Takes group and other rights away from what the descriptor names, when it is ours.
std::expected<void, std::string> tighten(int fd, mode_t private_mode, std::filesystem::path const& path)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return std::unexpected(failure("cannot inspect", path));
    // Another user's object is left as it is and still counts as success. Of our own, 0640 & 077
    // gives 040 and is changed, while 0600 gives 0 and is not.
    if (status.st_uid != ::geteuid() || (status.st_mode & 077) == 0)
        return {};
    if (::fchmod(fd, private_mode) != 0)
        return std::unexpected(failure("cannot make private", path));
    return {};
}

bool write_all(int fd, std::string_view content)
{
    while (!content.empty()) {
        // A write may take fewer bytes than offered, so the rest is offered again.
        auto const written = ::write(fd, content.data(), content.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

} // namespace

std::expected<void, std::string> ensure_private_folder(std::filesystem::path const& folder)
{
    std::error_code ignored; // a parent that cannot be made shows as the mkdir failure below
    std::filesystem::create_directories(folder.parent_path(), ignored);
    // EEXIST also comes back for a plain file; O_DIRECTORY in the open below refuses that.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(failure("cannot create the folder", folder));
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0)
        return std::unexpected(failure("cannot open the folder", folder));
    return tighten(fd.get(), 0700, folder);
}

std::expected<void, std::string> ensure_private_file(std::filesystem::path const& file)
{
    // The mode counts only when the file is created, hence the tightening afterwards.
    Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
    if (fd.get() < 0)
        return std::unexpected(failure("cannot open", file));
    return tighten(fd.get(), 0600, file);
}

std::expected<void, std::string> replace_private_file(std::filesystem::path const& file, std::string_view content)
{
    if (auto folder = ensure_private_folder(file.parent_path()); !folder)
        return folder;
    // mkostemp creates the file 0600 and exclusively, so nobody else can open it.
    std::string temporary = file.string() + ".XXXXXX";
    Fd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0)
        return std::unexpected(failure("cannot create a temporary file beside", file));
    // The data is flushed before the rename, so a crash cannot leave the final name on content
    // that never reached the disk.
    bool const written = write_all(fd.get(), content) && ::fsync(fd.get()) == 0;
    // The close below may overwrite errno; the write's own error is put back before the message is
    // built.
    int const saved_errno = errno;
    bool const closed = ::close(fd.release()) == 0;
    if (!written || !closed || ::rename(temporary.c_str(), file.c_str()) != 0) {
        if (!written)
            errno = saved_errno;
        // Built before the unlink, which may change errno too.
        auto error = failure("cannot write", file);
        ::unlink(temporary.c_str());
        return std::unexpected(std::move(error));
    }
    return {};
}

} // namespace framework::plugins
