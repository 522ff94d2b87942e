#pragma once

// The check of a document handed to export or share: canonical Base64 of at most
// 32 MiB, a PDF that ends in "%%EOF" or a CSV of UTF-8 text without NUL bytes.

#include "core/native_export/export_records.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace core::exporting {

struct PreparedContent {
    std::uint64_t byte_length = 0;
    std::string sha256; // 64 lower-case hex digits

    friend bool operator==(PreparedContent const&, PreparedContent const&) = default;
};

// Every refusal is invalidRequest without the may-have flag.
std::expected<PreparedContent, ExportError> check_export_content(std::string_view content_base64, DocumentKind kind);

} // namespace core::exporting
