#include "core/codec/sha256.hpp"

#include <openssl/evp.h>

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
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 15]);
    }
    return out;
}

std::string sha256_hex(std::span<std::uint8_t const> bytes) { return hex_lower(sha256(bytes)); }

} // namespace codec
