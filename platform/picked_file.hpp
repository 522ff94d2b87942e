#pragma once

// Reading a file that the user picked: its own entry, opened without following a
// final link and without blocking, its kind, and its bytes up to a limit.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

namespace platform {

enum class EntryKind : std::uint8_t {
    Regular,
    Folder,
    Link,
    Other, // FIFO, socket, device
};

// The path's own entry (a final link is not followed); none when the query fails.
std::optional<EntryKind> query_entry(std::filesystem::path const& path);

class ReadableFile {
public:
    ReadableFile() = default;
    explicit ReadableFile(int fd)
        : m_fd(fd)
    {
    }
    ReadableFile(ReadableFile&& other) noexcept;
    ReadableFile& operator=(ReadableFile&& other) noexcept;
    ReadableFile(ReadableFile const&) = delete;
    ReadableFile& operator=(ReadableFile const&) = delete;
    ~ReadableFile() { close(); }

    int fd() const { return m_fd; }
    void close();

private:
    int m_fd = -1;
};

// Never blocks on a FIFO and never follows a final link.
std::expected<ReadableFile, std::error_code> open_for_reading(std::filesystem::path const& path);

struct FileMetadata {
    EntryKind kind;
    std::uint64_t size;
};

std::expected<FileMetadata, std::error_code> read_metadata(ReadableFile const& file);

// Reads until the end or until `limit` bytes are in, whichever is first, so a file
// that grows meanwhile is still bounded. `size_hint` sizes the first buffer.
std::expected<std::vector<std::uint8_t>, std::error_code> read_at_most(ReadableFile& file, std::size_t limit,
    std::size_t size_hint = 0);

} // namespace platform
