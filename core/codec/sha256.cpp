/*
 * Computes SHA-256 through OpenSSL's EVP interface, in one call for bytes held whole or through a
 * hasher fed in pieces, and writes bytes as lower-case hex. The hasher needs its calls in order:
 * construction starts the digest, update adds bytes, finish ends it.
 */
#include "core/codec/sha256.hpp"

#include <openssl/evp.h>

#include <new>
#include <string_view>

namespace codec {

Sha256Digest sha256(std::span<std::uint8_t const> bytes)
{
    Sha256Digest digest {};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

std::string hex_lower(std::span<std::uint8_t const> bytes)
{
    constexpr std::string_view digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto byte : bytes) {
        // The high half goes first: 0xAF gives digits[10] and then digits[15], so "af".
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 15]);
    }
    return out;
}

// Defined here so that the header needs no OpenSSL types.
struct Sha256Hasher::Context {
    EVP_MD_CTX* digest = EVP_MD_CTX_new();
};

Sha256Hasher::Sha256Hasher()
    : m_context(new Context)
{
    if (!m_context->digest || EVP_DigestInit_ex(m_context->digest, EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc();
}

Sha256Hasher::~Sha256Hasher()
{
    // Freed first, since the pointer to it lives in the Context deleted next.
    EVP_MD_CTX_free(m_context->digest);
    delete m_context;
}

void Sha256Hasher::update(std::span<std::uint8_t const> bytes)
{
    EVP_DigestUpdate(m_context->digest, bytes.data(), bytes.size());
}

Sha256Digest Sha256Hasher::finish()
{
    Sha256Digest digest {};
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_context->digest, digest.data(), &length);
    return digest;
}

std::string sha256_hex(std::span<std::uint8_t const> bytes) { return hex_lower(sha256(bytes)); }

} // namespace codec
