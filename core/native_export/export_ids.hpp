#pragma once

// The id rule of the export and share family and its refusal.

#include "core/native_mobile_wait/id_refusal.hpp"
#include "core/native_mobile_wait/operation_id.hpp"

#include <expected>
#include <string_view>

namespace core::exporting {

inline constexpr std::string_view export_invalid_request_message = "导出操作无效或已失效";

// The canonical-id rule.
inline std::expected<mobile_wait::Uuid, mobile_wait::IdRefusal> parse_operation_id(std::string_view text)
{
    if (auto uuid = mobile_wait::read_canonical_operation_id(text))
        return *uuid;
    return std::unexpected(mobile_wait::IdRefusal { 1, export_invalid_request_message });
}

} // namespace core::exporting
