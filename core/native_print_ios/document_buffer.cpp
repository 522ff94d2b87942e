/*
 * Recycles one document buffer: take hands it out, share lends it read-only, and the last holder's
 * release brings it back through give_back.
 */
#include "core/native_print_ios/document_buffer.hpp"

namespace core::print_ios {

std::unique_ptr<std::vector<std::uint8_t>> DocumentBuffers::take()
{
    std::lock_guard lock(m_mutex);
    // Moving out empties the slot. The buffer keeps its old size and bytes, so the taker must
    // overwrite them.
    if (m_spare)
        return std::move(m_spare);
    return std::make_unique<std::vector<std::uint8_t>>();
}

std::shared_ptr<std::vector<std::uint8_t> const> DocumentBuffers::share(std::unique_ptr<std::vector<std::uint8_t>> buffer)
{
    return std::shared_ptr<std::vector<std::uint8_t> const>(buffer.release(),
        [weak = weak_from_this()](std::vector<std::uint8_t> const* done) {
            // Owned again first, so it is freed if the pool is gone.
            std::unique_ptr<std::vector<std::uint8_t>> owned(const_cast<std::vector<std::uint8_t>*>(done));
            if (auto buffers = weak.lock())
                buffers->give_back(std::move(owned));
        });
}

void DocumentBuffers::give_back(std::unique_ptr<std::vector<std::uint8_t>> buffer)
{
    std::lock_guard lock(m_mutex);
    if (!m_spare)
        m_spare = std::move(buffer);
}

} // namespace core::print_ios
