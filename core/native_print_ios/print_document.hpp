#pragma once

// The document checks of prepare: strict Base64 of at most 32 MiB that decodes to a
// PDF frame. The digest is computed on a second thread from the slices already
// decoded, so it costs little beyond the decode.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core::print_ios {

// The decoded document is left in `buffer`; answers its SHA-256 as hex, or none
// when the text or the document breaks a rule.
std::optional<std::string> decode_print_document(std::string_view base64, std::vector<std::uint8_t>& buffer);

} // namespace core::print_ios
