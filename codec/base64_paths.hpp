#pragma once

// The decoder's instruction-set paths, named so that tests, the fuzz target and the
// benchmark can run each one; everybody else calls decode_base64_strict, which picks
// the fastest path this CPU offers once, at start-up.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace codec {

enum class Base64Path { scalar, ssse3, avx2, avx512vbmi };

// Every path this CPU can run, scalar first and the one decode_base64_strict uses last.
std::span<Base64Path const> base64_paths_available();

char const* base64_path_name(Base64Path path);

// decode_base64_strict on the given path, which must be one this CPU can run.
std::optional<std::size_t> decode_base64_strict_on(Base64Path path, std::string_view text, std::uint8_t* out);

} // namespace codec
