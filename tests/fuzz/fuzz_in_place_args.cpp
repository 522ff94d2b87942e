// Feeds the page's JSON argument text to InPlaceArgs as the prepare commands read it:
// a byte, texts, a nested record entered by its exact keys, small values and a large
// text with and without its escapes undone. Checks that nothing crashes, that a large
// text found in place lies inside the payload's block, and that a reader told the
// large text's key answers every read exactly as one that walks the payload as sent.

#include "tests/framework/in_place_reads.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const json(reinterpret_cast<char const*>(data), size);
    if (framework::testing::in_place_reads(json, "doc") != framework::testing::in_place_reads(json, {}))
        std::abort();
    return 0;
}
