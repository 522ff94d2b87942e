#pragma once

#include "vault/secret_buffer.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vault {

inline constexpr std::size_t max_record_bytes = 16384;
inline constexpr std::size_t max_token_bytes = 8192;
inline constexpr std::size_t max_id_characters = 128;

// The stored value: one compact JSON object {"v","token","user_id","school_id","saved_at"}.
struct Record {
    std::uint8_t v = 1;
    SecretText token;
    std::string user_id;
    std::string school_id;
    std::uint64_t saved_at = 0;
};

// The argument body of vault_put.
struct PutArgs {
    SecretText token;
    std::string user_id;
    std::string school_id;
};

// The argument body of the commands that take none.
struct NoArgs {};

// 1 to 8192 bytes of ASCII letters, digits, "-", "." and "_".
bool passes_token_rule(std::string_view token);
// Not empty, at most 128 Unicode scalar values, none in U+0000–U+001F or
// U+007F–U+009F. The text must be valid UTF-8.
bool passes_text_rule(std::string_view text);

// Strict readers: the whole input is one JSON value; an object has each of its
// keys exactly once and no other, an array its values in key order. The error is a
// reader message for diagnostics; the commands answer codes only.
std::expected<Record, std::string> read_record(std::span<std::uint8_t const> bytes);
std::expected<PutArgs, std::string> read_put_args(std::string_view json);
std::expected<NoArgs, std::string> read_no_args(std::string_view json);

// The record's JSON text, written in one pass into a buffer reserved for the worst
// case of escaping, so it is never reallocated while it holds the token.
SecretText write_record(std::string_view token, std::string_view user_id, std::string_view school_id, std::uint64_t saved_at);

// Appends text as the inside of a JSON string.
void append_json_escaped(SecretText& out, std::string_view text);

} // namespace vault
