#pragma once

// SHA-256 digests and the lower-case hexadecimal text the records carry.

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace codec {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<std::uint8_t const> bytes);
std::string sha256_hex(std::span<std::uint8_t const> bytes);
std::string hex_lower(std::span<std::uint8_t const> bytes);

// The digest of bytes that arrive in pieces, for content too large to hold twice.
class Sha256Hasher {
public:
    Sha256Hasher();
    ~Sha256Hasher();
    Sha256Hasher(Sha256Hasher const&) = delete;
    Sha256Hasher& operator=(Sha256Hasher const&) = delete;

    void update(std::span<std::uint8_t const> bytes);
    // Ends the digest; the hasher is used up.
    Sha256Digest finish();

private:
    struct Context;
    Context* m_context;
};

} // namespace codec
