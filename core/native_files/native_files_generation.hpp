#pragma once

// The file broker's generation rule and its refusal.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace core::files {

inline constexpr std::string_view invalid_generation_message = "操作代际无效";

// 1 to 20 decimal digits, no leading zero, fits in 64 bits.
std::expected<std::uint64_t, std::string> parse_generation(std::string_view text);

} // namespace core::files
