#pragma once

// The content checks of the save path: a strict Base64 reader, SHA-256 and the
// rules of the two document kinds.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st; // OpenSSL's EVP_MD_CTX

namespace core {

// Room the decoder needs for `text_size` characters: it stores 4 bytes per block
// and keeps 3, so it needs a little beyond the decoded size.
constexpr std::size_t base64_decode_capacity(std::size_t text_size) { return text_size / 4 * 3 + 8; }

// RFC 4648 standard alphabet; the final block carries its "=" padding; unused low
// bits of the last symbol are zero; nothing else (no white space) is accepted.
// `out` must hold base64_decode_capacity(text.size()) bytes. Answers the decoded
// size, or none for a text that breaks a rule.
std::optional<std::size_t> decode_base64_strict(std::string_view text, std::uint8_t* out);

std::string encode_base64(std::span<std::uint8_t const> bytes);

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

bool is_valid_utf8(std::span<std::uint8_t const> bytes);
inline bool is_valid_utf8(std::string_view text)
{
    return is_valid_utf8(std::span(reinterpret_cast<std::uint8_t const*>(text.data()), text.size()));
}

// Begins with "%PDF-" and "%%EOF" ends at one of the last 2048 positions.
bool is_pdf_document(std::span<std::uint8_t const> bytes);

} // namespace core
