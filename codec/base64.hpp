#pragma once

// Strict Base64 (RFC 4648 standard alphabet), the one every reader of outside
// content uses: a text is accepted only in the exact form the encoder writes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace codec {

// Room the decoder needs for `text_size` characters: it stores 4 bytes per block
// and keeps 3, so it needs a little beyond the decoded size.
constexpr std::size_t base64_decode_capacity(std::size_t text_size) { return text_size / 4 * 3 + 8; }

// The final block carries its "=" padding; unused low bits of the last symbol are
// zero; nothing else (no white space) is accepted. `out` must hold
// base64_decode_capacity(text.size()) bytes. Answers the decoded size, or none for
// a text that breaks a rule.
std::optional<std::size_t> decode_base64_strict(std::string_view text, std::uint8_t* out);

std::string encode_base64(std::span<std::uint8_t const> bytes);

} // namespace codec
