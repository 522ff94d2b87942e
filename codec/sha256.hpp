#pragma once

// SHA-256 digests and the lower-case hexadecimal text the records carry.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

struct evp_md_ctx_st; // OpenSSL's EVP_MD_CTX

namespace codec {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<std::uint8_t const> bytes);
std::string sha256_hex(std::span<std::uint8_t const> bytes);
std::string hex_lower(std::span<std::uint8_t const> bytes);

// SHA-256 over bytes that arrive in pieces.
class Sha256Stream {
public:
    Sha256Stream();

    void update(std::span<std::uint8_t const> bytes);
    Sha256Digest finish();

private:
    struct Free {
        void operator()(evp_md_ctx_st* context) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> m_context;
};

} // namespace codec
