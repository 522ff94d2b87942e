#pragma once

// Strict Base64 decoding of a large document slice by slice, each slice handed on
// (to be written or checked) as soon as it is decoded, while a second thread hashes
// the decoded slices one behind, so that the digest costs no time of its own on the
// decoding thread.

#include "core/codec/base64.hpp"
#include "core/codec/sha256.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string_view>

namespace codec {

// A slice is 1 MiB of text: large enough that handing it on costs nothing, small
// enough that the hash thread starts at once and the last slice is hashed quickly.
inline constexpr std::size_t slice_characters = std::size_t { 1 } << 20;

// Room for a ring of `slots` slices, each with the decoder's own slack, so that no
// slice's decoding writes into a slice that is still being hashed.
constexpr std::size_t sliced_decode_ring_room(std::size_t slots) { return slots * base64_decode_capacity(slice_characters); }

struct DecodedDigest {
    std::size_t size = 0;
    Sha256Digest sha256 {};
};

enum class SliceStop : std::uint8_t { invalid_text, refused };

// Decodes `text` by the rules of decode_base64_strict into `room` and hands every
// slice's bytes, in order, to `take`; false from `take` stops the decoding. With
// room of base64_decode_capacity(text.size()) bytes the slices lie side by side and
// stay, so the room ends up holding the whole document; with less (at least
// sliced_decode_ring_room(2)) it is a ring, and a slice's bytes are valid only
// while `take` runs.
std::expected<DecodedDigest, SliceStop> decode_in_slices(
    std::string_view text, std::span<std::uint8_t> room, std::function<bool(std::span<std::uint8_t const>)> const& take);

} // namespace codec
