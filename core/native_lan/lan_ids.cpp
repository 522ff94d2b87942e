#include "core/native_lan/lan_ids.hpp"

namespace core::lan {

bool is_canonical_v4_uuid(std::string_view text)
{
    auto uuid = read_uuid(text);
    return uuid && uuid->version() == 4 && canonical_text(*uuid) == text;
}

std::optional<Uuid> parse_v4_operation_id(std::string_view text)
{
    auto uuid = read_uuid(text);
    if (!uuid || uuid->version() != 4 || !uuid->has_rfc_variant() || canonical_text(*uuid) != text)
        return std::nullopt;
    return uuid;
}

} // namespace core::lan
