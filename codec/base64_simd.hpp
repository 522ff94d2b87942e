#pragma once

// Vector kernels of the strict decoder, for the blocks before the last one (which
// alone may carry padding). Each decodes whole chunks while they fit in `blocks`,
// answers how many blocks it decoded, and sets `invalid` when a chunk holds a
// symbol outside the alphabet; the scalar loop finishes what is left. A kernel
// stores at most 8 bytes past the bytes it decodes, inside the room that
// base64_decode_capacity gives, since the last block is never a kernel's.

#include <cstddef>
#include <cstdint>

namespace codec::simd {

using Kernel = std::size_t (*)(unsigned char const* in, std::size_t blocks, std::uint8_t* out, bool& invalid);

std::size_t decode_ssse3(unsigned char const* in, std::size_t blocks, std::uint8_t* out, bool& invalid);
std::size_t decode_avx2(unsigned char const* in, std::size_t blocks, std::uint8_t* out, bool& invalid);
std::size_t decode_avx512vbmi(unsigned char const* in, std::size_t blocks, std::uint8_t* out, bool& invalid);

} // namespace codec::simd
