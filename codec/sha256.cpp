/*
 * Computes SHA-256 through OpenSSL's EVP interface, either in one call or over pieces, and writes
 * bytes as hexadecimal text. A stream accepts data as soon as it is constructed, because its
 * constructor already starts the digest.
 */
#include "codec/sha256.hpp"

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
        // The high four bits go first, and each byte gives two digits, so 0x05 becomes "05".
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 15]);
    }
    return out;
}

std::string sha256_hex(std::span<std::uint8_t const> bytes) { return hex_lower(sha256(bytes)); }

void Sha256Stream::Free::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

Sha256Stream::Sha256Stream()
    : m_context(EVP_MD_CTX_new())
{
    // Only memory can run out here.
    if (!m_context || EVP_DigestInit_ex(m_context.get(), EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc();
}

void Sha256Stream::update(std::span<std::uint8_t const> bytes) { EVP_DigestUpdate(m_context.get(), bytes.data(), bytes.size()); }

// Finalising ends the context's run and nothing here starts it again, so neither update nor a
// second finish may follow.
Sha256Digest Sha256Stream::finish()
{
    Sha256Digest digest {};
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_context.get(), digest.data(), &length);
    return digest;
}

} // namespace codec
