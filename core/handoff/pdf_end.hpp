#pragma once

// The PDF check of the hand-off brokers (print hand-off, export prepare). It is
// looser about what follows the end marker than the file broker's save check and
// stricter about where it lies, so the two stay separate.

#include <cstdint>
#include <span>

namespace core::handoff {

// Begins with "%PDF-"; the last 1024 bytes (all when shorter), with trailing TAB,
// LF, FF, CR and SPACE dropped, end with "%%EOF".
bool is_handoff_pdf(std::span<std::uint8_t const> bytes);

} // namespace core::handoff
