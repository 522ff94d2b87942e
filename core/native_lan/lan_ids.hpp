#pragma once

// The id rules of the LAN and scan families.

#include "core/native_mobile_wait/uuid.hpp"

#include <optional>
#include <string_view>

namespace core::lan {

// Canonical version-4 rule (the LAN and scan commands): version 4, canonical byte for byte.
bool is_canonical_v4_uuid(std::string_view text);
// Strict version-4 rule (results delivered by a LAN or scan party): also the RFC variant.
std::optional<mobile_wait::Uuid> parse_v4_operation_id(std::string_view text);

} // namespace core::lan
