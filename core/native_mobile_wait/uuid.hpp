#pragma once

// UUIDs: the 16 bytes, the text forms they are read from and written to, and new
// random ones.

#include "platform/random.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core::mobile_wait {

// 16 bytes in RFC 9562 order.
struct Uuid {
    std::array<std::uint8_t, 16> bytes {};

    std::uint8_t version() const { return static_cast<std::uint8_t>(bytes[6] >> 4); }
    bool has_rfc_variant() const { return (bytes[8] & 0xC0) == 0x80; }
    bool is_nil() const;

    friend bool operator==(Uuid const&, Uuid const&) = default;
};

// Reads the simple (32), hyphenated (36), braced (38) and URN (45) forms, hex digits
// of either case. Checks neither version nor variant; the nil UUID is accepted.
std::optional<Uuid> read_uuid(std::string_view text);

// 36 lower-case hex digits and hyphens, groups 8-4-4-4-12.
std::string canonical_text(Uuid const& uuid);

// 16 random bytes with the version set to 4 and the RFC variant.
Uuid draw_v4_uuid(platform::RandomSource& source = platform::system_random_source());
std::string draw_v4_uuid_text(platform::RandomSource& source = platform::system_random_source());

} // namespace core::mobile_wait
