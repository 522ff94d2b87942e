#pragma once

// The row of an error code in its family's table, one row per code in the enum's
// order. A code past the table (a host may send any byte) reads as `fallback`'s row.

#include <array>
#include <cstddef>

namespace core::broker_kit {

template <class Row, std::size_t N, class Code>
constexpr Row const& row_of(std::array<Row, N> const& table, Code code, Code fallback)
{
    auto const index = static_cast<std::size_t>(code);
    return index < N ? table[index] : table[static_cast<std::size_t>(fallback)];
}

} // namespace core::broker_kit
