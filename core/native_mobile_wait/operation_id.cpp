/*
 * Decides whether a text is an acceptable operation id by parsing it and, for the canonical rules,
 * writing the UUID back out and comparing the two texts.
 */
#include "core/native_mobile_wait/operation_id.hpp"

#include "framework/ascii.hpp"

#include <cstdint>

namespace core::mobile_wait {

namespace {

enum class CanonicalMatch : std::uint8_t { afterLowering, byteForByte };

std::optional<Uuid> read_canonical_id(std::string_view text, CanonicalMatch match)
{
    // Leaves only the hyphenated form, since read_uuid also takes 32, 38 and 45 characters.
    if (text.size() != 36)
        return std::nullopt;
    auto uuid = read_uuid(text);
    if (!uuid || uuid->is_nil())
        return std::nullopt;
    auto const canonical = canonical_text(*uuid);
    // Parsing takes either case, so an id containing 'A' passes after lowering but fails byte for
    // byte.
    if (match == CanonicalMatch::byteForByte ? canonical != text : canonical != framework::ascii::lowered(text))
        return std::nullopt;
    return uuid;
}

} // namespace

bool is_v4_operation_id(std::string_view text)
{
    auto uuid = read_uuid(text);
    return uuid && uuid->version() == 4;
}

std::optional<Uuid> read_canonical_operation_id(std::string_view text)
{
    return read_canonical_id(text, CanonicalMatch::afterLowering);
}

std::optional<Uuid> read_exact_canonical_operation_id(std::string_view text)
{
    return read_canonical_id(text, CanonicalMatch::byteForByte);
}

} // namespace core::mobile_wait
