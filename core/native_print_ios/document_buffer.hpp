#pragma once

// The buffer prepare decodes a document into. Fresh memory of 32 MiB costs more to
// fault in than the decode itself, so the buffer comes back here for the next
// prepare once the host has let go of it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace core::print_ios {

class DocumentBuffers : public std::enable_shared_from_this<DocumentBuffers> {
public:
    // The spare buffer, or a new one.
    std::unique_ptr<std::vector<std::uint8_t>> take();
    // Shares a filled buffer read-only; it returns as the spare when the last
    // holder lets go, or is freed when there is a spare already.
    std::shared_ptr<std::vector<std::uint8_t> const> share(std::unique_ptr<std::vector<std::uint8_t>> buffer);

private:
    void give_back(std::unique_ptr<std::vector<std::uint8_t>> buffer);

    std::mutex m_mutex;
    std::unique_ptr<std::vector<std::uint8_t>> m_spare;
};

} // namespace core::print_ios
