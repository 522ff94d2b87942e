#pragma once

// What every road that takes a document from the page shares, in one place.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace core::broker_kit {

// The largest PDF or CSV the page may save, export or print: 32 MiB, the size every
// family's capabilities answer promises the front end.
inline constexpr std::uint64_t max_document_bytes = 33'554'432;

// The longest Base64 text of such a document, so that a longer text is refused
// before any of it is decoded.
inline constexpr std::size_t max_document_base64 = (max_document_bytes + 2) / 3 * 4;
static_assert(max_document_base64 == 44'739'244);

// The platform word every capabilities answer carries: the wire word the front end
// expects of this program, not the system it happens to run on.
inline constexpr std::string_view platform_word = "windows";

} // namespace core::broker_kit
