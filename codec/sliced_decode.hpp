#pragma once

// Strict Base64 decoding of a large document slice by slice, each slice handed on
// (to be written or checked) as soon as it is decoded, while a second thread hashes
// the decoded slices one behind, so that the digest costs no time of its own on the
// decoding thread and what follows the decoding overlaps the hash of the last slices.

#include "codec/base64.hpp"
#include "codec/sha256.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string_view>
#include <thread>

namespace codec {

// A slice is 1 MiB of text: large enough that handing it on costs nothing, small
// enough that the hash thread starts at once and the last slice is hashed quickly.
inline constexpr std::size_t slice_characters = std::size_t { 1 } << 20;

// Room for a ring of `slots` slices, each with the decoder's own slack, so that no
// slice's decoding writes into a slice that is still being hashed.
constexpr std::size_t sliced_decode_ring_room(std::size_t slots) { return slots * base64_decode_capacity(slice_characters); }

enum class SliceStop : std::uint8_t { invalid_text, refused };

using SliceTaker = std::function<bool(std::span<std::uint8_t const>)>;

// One document's decoding. With room of base64_decode_capacity(text.size()) bytes
// the slices lie side by side and stay, so the room ends up holding the whole
// document; with less (at least sliced_decode_ring_room(2)) it is a ring, and a
// slice's bytes are valid only while the taker runs.
class SlicedDecode {
public:
    explicit SlicedDecode(std::span<std::uint8_t> room);
    ~SlicedDecode();
    SlicedDecode(SlicedDecode const&) = delete;
    SlicedDecode& operator=(SlicedDecode const&) = delete;

    // Decodes `text` by the rules of decode_base64_strict and hands every slice's
    // bytes, in order, to `take`; false from `take` stops the decoding. Answers the
    // decoded size once the last slice is handed on; its hash may still be running.
    // Called once.
    std::expected<std::size_t, SliceStop> decode(std::string_view text, SliceTaker const& take);

    // The digest of what a successful decode handed on; waits for the hash thread.
    Sha256Digest digest();

private:
    std::uint8_t* slot(std::size_t slice) const;
    std::size_t size_of(std::size_t slice) const;
    void hash_slices();
    std::unexpected<SliceStop> stop(SliceStop why);

    std::span<std::uint8_t> m_room;
    std::size_t m_slices = 0;
    std::size_t m_slots = 0;
    bool m_side_by_side = false;
    std::size_t m_last_size = 0; // published by m_decoded
    Sha256Stream m_hasher;
    // Slices decoded (or the stop mark), written by the decoding thread; slices
    // hashed, written by the hash thread.
    std::atomic<std::uint32_t> m_decoded { 0 };
    std::atomic<std::uint32_t> m_hashed { 0 };
    std::thread m_hashing;
};

struct DecodedDigest {
    std::size_t size = 0;
    Sha256Digest sha256 {};
};

// The whole of it in one call, for a road that needs the digest at once.
std::expected<DecodedDigest, SliceStop> decode_in_slices(std::string_view text, std::span<std::uint8_t> room, SliceTaker const& take);

} // namespace codec
