#pragma once

// The two PDF checks, side by side because they differ on purpose: the hand-off
// brokers (print hand-off, export prepare) are looser about what follows the end
// marker and stricter about where it lies than the file broker's save.

#include <cstddef>
#include <cstdint>
#include <span>

namespace core::broker_kit {

// How far from the end the hand-off check looks for the end marker.
inline constexpr std::size_t handoff_pdf_tail_bytes = 1024;
// How many end positions, from the very end back, the save check tries.
inline constexpr std::size_t saved_pdf_tail_bytes = 2048;

// Begins with "%PDF-"; the last 1024 bytes (all when shorter), with trailing TAB,
// LF, FF, CR and SPACE dropped, end with "%%EOF".
bool is_handoff_pdf(std::span<std::uint8_t const> bytes);

// Begins with "%PDF-" and "%%EOF" ends at the end or at most 2047 bytes before it,
// whatever follows.
bool is_saved_pdf(std::span<std::uint8_t const> bytes);

} // namespace core::broker_kit
