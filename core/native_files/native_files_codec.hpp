#pragma once

// The document-kind rules of the save path; the strict codec it reads content
// with lives in core/codec/.

#include <cstdint>
#include <span>

namespace core {

// Begins with "%PDF-" and "%%EOF" ends at one of the last 2048 positions.
bool is_pdf_document(std::span<std::uint8_t const> bytes);

} // namespace core
