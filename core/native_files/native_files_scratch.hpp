#pragma once

// Buffers of the save path kept from one commit to the next: first use of fresh
// memory costs more than the decoding itself, so the document and each chunk of
// its read-back land in memory that is already mapped.

#include <cstddef>
#include <cstdint>
#include <span>

namespace core::files {

// Uninitialised bytes, mapped on demand and kept until a larger size is asked for.
class ScratchBuffer {
public:
    ScratchBuffer() = default;
    ScratchBuffer(ScratchBuffer const&) = delete;
    ScratchBuffer& operator=(ScratchBuffer const&) = delete;
    ~ScratchBuffer();

    // At least `size` writable bytes; false when the memory cannot be mapped.
    bool reserve(std::size_t size);
    std::uint8_t* data() const { return m_data; }
    std::size_t capacity() const { return m_capacity; }

private:
    std::uint8_t* m_data = nullptr;
    std::size_t m_capacity = 0;
};

struct SaveScratch {
    ScratchBuffer decoded;
    ScratchBuffer read_back; // one chunk
};

} // namespace core::files
