/*
 * Accepts an id when it reads as a version-4 UUID whose canonical rendering equals the input byte
 * for byte; the parsing form also requires the RFC variant.
 */
#include "core/native_lan/lan_ids.hpp"

namespace core::lan {

bool is_canonical_v4_uuid(std::string_view text)
{
    auto uuid = mobile_wait::read_uuid(text);
    return uuid && uuid->version() == 4 && mobile_wait::canonical_text(*uuid) == text;
}

std::optional<mobile_wait::Uuid> parse_v4_operation_id(std::string_view text)
{
    auto uuid = mobile_wait::read_uuid(text);
    if (!uuid || uuid->version() != 4 || !uuid->has_rfc_variant() || mobile_wait::canonical_text(*uuid) != text)
        return std::nullopt;
    return uuid;
}

} // namespace core::lan
