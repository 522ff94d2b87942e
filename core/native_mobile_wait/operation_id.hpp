#pragma once

// The acceptance rules of operation ids that more than one family applies. They
// carry no text: each family answers a refused id with its own (see the family's
// module), so this header includes none of them.

#include "core/native_mobile_wait/uuid.hpp"

#include <optional>
#include <string_view>

namespace core::mobile_wait {

// Version-4 rule (file broker and desktop print): any accepted form, version 4.
bool is_v4_operation_id(std::string_view text);

// Canonical-id rule (export, share, photos and camera): 36 bytes, not nil,
// canonical after ASCII lowering.
std::optional<Uuid> read_canonical_operation_id(std::string_view text);

// Exact canonical-id rule (print hand-off): 36 bytes, not nil, canonical byte for byte.
std::optional<Uuid> read_exact_canonical_operation_id(std::string_view text);

} // namespace core::mobile_wait
