/*
 * Decodes Base64 in slices on the calling thread while a second thread hashes them in order. Two
 * counters link the threads: `decoded` tells the hash thread which slices are ready, and `hashed`
 * tells the decoder which ring slots it may overwrite. A slice passes decoding, then `take`, then
 * hashing, so a refused slice is never hashed. A text of one slice is hashed on the calling
 * thread, with no second thread.
 */
#include "core/codec/sliced_decode.hpp"

#include <atomic>
#include <limits>
#include <thread>

namespace codec {

namespace {

constexpr std::size_t slice_bytes = slice_characters / 4 * 3;
constexpr std::size_t slot_stride = base64_decode_capacity(slice_characters);
// Told to the hash thread in place of a slice count when the decoding stopped.
constexpr std::uint32_t stopped = std::numeric_limits<std::uint32_t>::max();

} // namespace

std::expected<DecodedDigest, SliceStop> decode_in_slices(
    std::string_view text, std::span<std::uint8_t> room, std::function<bool(std::span<std::uint8_t const>)> const& take)
{
    // Four characters make one Base64 block and slice_characters is a multiple of four, so after
    // this test slice borders fall between blocks.
    if (text.size() % 4 != 0)
        return std::unexpected(SliceStop::invalid_text);
    std::size_t const slices = (text.size() + slice_characters - 1) / slice_characters;
    bool const side_by_side = room.size() >= base64_decode_capacity(text.size());
    std::size_t const slots = side_by_side ? slices : room.size() / slot_stride;
    auto const slot = [&](std::size_t i) {
        return side_by_side ? room.data() + i * slice_bytes : room.data() + i % slots * slot_stride;
    };

    Sha256Stream hasher;
    // Slices decoded, or `stopped`; slices hashed. Each is written by one thread.
    std::atomic<std::uint32_t> decoded { 0 };
    std::atomic<std::uint32_t> hashed { 0 };
    std::size_t last_size = 0; // published by `decoded`
    auto const size_of = [&](std::size_t i) { return i + 1 == slices ? last_size : slice_bytes; };

    // Declared after the hasher and the counters, so that on an early return its destructor joins
    // the thread before they are destroyed.
    std::jthread hashing;
    if (slices > 1) {
        hashing = std::jthread([&] {
            for (std::uint32_t i = 0; i < slices; ++i) {
                std::uint32_t ready;
                // `stopped` is the largest value of the type, so it ends this wait whatever i is.
                while ((ready = decoded.load(std::memory_order_acquire)) <= i)
                    decoded.wait(ready, std::memory_order_acquire);
                if (ready == stopped)
                    return;
                hasher.update({ slot(i), size_of(i) });
                hashed.store(i + 1, std::memory_order_release);
                hashed.notify_one();
            }
        });
    }
    auto const stop = [&](SliceStop why) {
        decoded.store(stopped, std::memory_order_release);
        decoded.notify_one();
        return std::unexpected(why);
    };

    std::size_t total = 0;
    for (std::uint32_t i = 0; i < slices; ++i) {
        if (!side_by_side && i >= slots) {
            // The slot is free once the slice that used it before is hashed.
            std::uint32_t done;
            // With 2 slots, slice 2 reuses slot 0 and waits until `hashed` is at least 1.
            while ((done = hashed.load(std::memory_order_acquire)) + slots <= i)
                hashed.wait(done, std::memory_order_acquire);
        }
        auto const piece = text.substr(i * slice_characters, slice_characters);
        std::uint8_t* const out = slot(i);
        auto const size = decode_base64_strict(piece, out);
        // Padding belongs to the final block only: an earlier slice decodes whole.
        bool const last = i + 1 == slices;
        if (!size || (!last && *size != slice_bytes))
            return stop(SliceStop::invalid_text);
        if (!take({ out, *size }))
            return stop(SliceStop::refused);
        total += *size;
        // Set before the release store below, so that the hash thread sees it once it reads the
        // new count.
        if (last)
            last_size = *size;
        if (slices == 1) {
            hasher.update({ out, *size });
        } else {
            decoded.store(i + 1, std::memory_order_release);
            decoded.notify_one();
        }
    }
    // finish() may run only after the last slice is hashed.
    if (hashing.joinable())
        hashing.join();
    return DecodedDigest { total, hasher.finish() };
}

} // namespace codec
