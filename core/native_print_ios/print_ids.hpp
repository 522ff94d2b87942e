#pragma once

// The id rule of the print hand-off family and its refusal.

#include "core/native_mobile_wait/id_refusal.hpp"
#include "core/native_mobile_wait/operation_id.hpp"

#include <expected>
#include <string_view>

namespace core::print_ios {

inline constexpr std::string_view print_invalid_request_message = "本次打印操作无效或已失效";

// The exact canonical-id rule.
inline std::expected<mobile_wait::Uuid, mobile_wait::IdRefusal> parse_print_operation_id(std::string_view text)
{
    if (auto uuid = mobile_wait::read_exact_canonical_operation_id(text))
        return *uuid;
    return std::unexpected(mobile_wait::IdRefusal { 1, print_invalid_request_message });
}

} // namespace core::print_ios
