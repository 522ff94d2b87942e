/*
 * Decodes a Base64 text slice by slice on the calling thread while a second thread hashes the
 * finished slices in order. Two counters tie them together: m_decoded tells the hash thread which
 * slices it may read, and m_hashed tells the decoder which ring slots it may overwrite. A text of
 * one slice starts no thread and is hashed in the loop.
 */
#include "codec/sliced_decode.hpp"

#include <limits>

namespace codec {

namespace {

constexpr std::size_t slice_bytes = slice_characters / 4 * 3;
constexpr std::size_t slot_stride = base64_decode_capacity(slice_characters);
// Told to the hash thread in place of a slice count when the decoding stopped.
constexpr std::uint32_t stopped = std::numeric_limits<std::uint32_t>::max();

} // namespace

SlicedDecode::SlicedDecode(std::span<std::uint8_t> room)
    : m_room(room)
{
}

SlicedDecode::~SlicedDecode()
{
    // Destroying a joinable std::thread ends the program, so a thread still running after a failed
    // decode is stopped and joined here.
    if (m_hashing.joinable()) {
        stop(SliceStop::refused);
        m_hashing.join();
    }
}

std::uint8_t* SlicedDecode::slot(std::size_t slice) const
{
    // Side by side, the decoder's extra bytes fall where the next slice will be decoded, so no gap
    // is needed.
    return m_side_by_side ? m_room.data() + slice * slice_bytes : m_room.data() + slice % m_slots * slot_stride;
}

std::size_t SlicedDecode::size_of(std::size_t slice) const { return slice + 1 == m_slices ? m_last_size : slice_bytes; }

std::unexpected<SliceStop> SlicedDecode::stop(SliceStop why)
{
    m_decoded.store(stopped, std::memory_order_release);
    m_decoded.notify_one();
    return std::unexpected(why);
}

void SlicedDecode::hash_slices()
{
    for (std::uint32_t i = 0; i < m_slices; ++i) {
        std::uint32_t ready;
        // The stop mark is the largest value, so it ends this wait for whichever slice is due.
        while ((ready = m_decoded.load(std::memory_order_acquire)) <= i)
            m_decoded.wait(ready, std::memory_order_acquire);
        if (ready == stopped)
            return;
        m_hasher.update({ slot(i), size_of(i) });
        m_hashed.store(i + 1, std::memory_order_release);
        m_hashed.notify_one();
    }
}

std::expected<std::size_t, SliceStop> SlicedDecode::decode(std::string_view text, SliceTaker const& take)
{
    if (text.size() % 4 != 0)
        return std::unexpected(SliceStop::invalid_text);
    // Rounds up: 1048580 characters make two slices, the second of 4. An empty text makes none and
    // gives size 0 without a call to take.
    m_slices = (text.size() + slice_characters - 1) / slice_characters;
    m_side_by_side = m_room.size() >= base64_decode_capacity(text.size());
    m_slots = m_side_by_side ? m_slices : m_room.size() / slot_stride;
    // One slice is hashed here; more are hashed one behind on a thread of their own.
    bool const threaded = m_slices > 1;
    // The thread reads the slice and slot counts without a lock, so they must be set before it
    // starts.
    if (threaded)
        m_hashing = std::thread([this] { hash_slices(); });

    std::size_t total = 0;
    for (std::uint32_t i = 0; i < m_slices; ++i) {
        if (!m_side_by_side && i >= m_slots) {
            // The slot is free once the slice that used it before is hashed.
            std::uint32_t done;
            // With two slots, slice 2 reuses the place of slice 0 and waits until m_hashed is at
            // least 1.
            while ((done = m_hashed.load(std::memory_order_acquire)) + m_slots <= i)
                m_hashed.wait(done, std::memory_order_acquire);
        }
        auto const piece = text.substr(i * slice_characters, slice_characters);
        std::uint8_t* const out = slot(i);
        auto const size = decode_base64_strict(piece, out);
        // Padding belongs to the final block only: an earlier slice decodes whole.
        bool const last = i + 1 == m_slices;
        if (!size || (!last && *size != slice_bytes))
            return stop(SliceStop::invalid_text);
        if (!take({ out, *size }))
            return stop(SliceStop::refused);
        total += *size;
        // Must precede the store to m_decoded, whose release makes this size visible to the hash
        // thread.
        if (last)
            m_last_size = *size;
        if (!threaded) {
            m_hasher.update({ out, *size });
            continue;
        }
        m_decoded.store(i + 1, std::memory_order_release);
        m_decoded.notify_one();
    }
    return total;
}

Sha256Digest SlicedDecode::digest()
{
    // The hash thread owns m_hasher until it is joined.
    if (m_hashing.joinable())
        m_hashing.join();
    return m_hasher.finish();
}

std::expected<DecodedDigest, SliceStop> decode_in_slices(std::string_view text, std::span<std::uint8_t> room, SliceTaker const& take)
{
    SlicedDecode decoding(room);
    auto const size = decoding.decode(text, take);
    if (!size)
        return std::unexpected(size.error());
    return DecodedDigest { *size, decoding.digest() };
}

} // namespace codec
