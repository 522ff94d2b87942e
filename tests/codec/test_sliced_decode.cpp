// The sliced decoder answers as decode_base64_strict and sha256 do over the whole
// text, hands every slice on in order, and stops at the first refusal, with its
// room side by side or as a ring.

#include "codec/sliced_decode.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using codec::slice_characters;

// Makes a repeatable pattern without a random source. The product is taken first, then shifted,
// and the cast keeps the low 8 bits: index 0 gives 0 and index 1 gives 239.
std::vector<std::uint8_t> document(std::size_t size)
{
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 2654435761u >> 11);
    return bytes;
}

// Holds what the callback accepted. The number of slice sizes so far is also the index of the
// slice now being offered.
struct Taken {
    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> slice_sizes;
};

// Pairs a label with a function that gives the buffer size for a text size. The ring rooms ignore
// the text size, so their buffer stays the same however long the text is.
struct Room {
    char const* name;
    std::size_t (*bytes)(std::size_t text_size);
};

Room const rooms[] = {
    { "side by side", [](std::size_t text) { return codec::base64_decode_capacity(text); } },
    { "ring of two", [](std::size_t) { return codec::sliced_decode_ring_room(2); } },
    { "ring of three", [](std::size_t) { return codec::sliced_decode_ring_room(3); } },
};

// Decodes with a callback that refuses the slice at index refuse_at. The refusal comes before
// anything is recorded, so with 2 the slices 0 and 1 are kept and the third leaves no trace. The
// default SIZE_MAX is never reached, so every slice is accepted.
auto decode(std::string const& text, Room const& room, Taken& taken, std::size_t refuse_at = SIZE_MAX)
{
    std::vector<std::uint8_t> space(room.bytes(text.size()));
    return codec::decode_in_slices(text, space, [&](std::span<std::uint8_t const> slice) {
        if (taken.slice_sizes.size() == refuse_at)
            return false;
        taken.bytes.insert(taken.bytes.end(), slice.begin(), slice.end());
        taken.slice_sizes.push_back(slice.size());
        return true;
    });
}

TEST(SlicedDecode, every_size_around_the_slices_decodes_and_hashes_as_the_whole_text_does)
{
    // Four symbols carry three bytes, so this is what one full slice decodes to.
    std::size_t const slice_bytes = slice_characters / 4 * 3;
    for (std::size_t size : { std::size_t { 0 }, std::size_t { 1 }, slice_bytes - 1, slice_bytes, slice_bytes + 1,
             2 * slice_bytes, 5 * slice_bytes + 2 }) {
        auto const bytes = document(size);
        auto const text = codec::encode_base64(bytes);
        for (auto const& room : rooms) {
            Taken taken;
            auto const result = decode(text, room, taken);
            ASSERT_TRUE(result) << size << " " << room.name;
            EXPECT_EQ(result->size, size) << room.name;
            EXPECT_EQ(result->sha256, codec::sha256(bytes)) << size << " " << room.name;
            EXPECT_EQ(taken.bytes, bytes) << size << " " << room.name;
            // The division rounds up. An empty text gives no slice at all, and slice_bytes + 1
            // bytes need 4 symbols beyond the first slice, hence two.
            EXPECT_EQ(taken.slice_sizes.size(), (text.size() + slice_characters - 1) / slice_characters) << size;
        }
    }
}

TEST(SlicedDecode, a_text_that_breaks_a_rule_anywhere_is_refused_and_nothing_after_it_is_handed_on)
{
    // Evaluated from left to right this is three full slices of bytes, so the text has exactly 3 *
    // slice_characters symbols and no padding.
    auto const text = codec::encode_base64(document(3 * slice_characters / 4 * 3));
    struct Case {
        char const* what;
        std::string text;
        std::size_t slices_handed_on;
    };
    std::string padded_inside = text;
    // A final block's padding at the end of the first slice: valid alone, not inside.
    padded_inside.replace(slice_characters - 4, 4, "YQ==");
    std::string symbol_in_second = text;
    // Past the first slice but inside the second, so one slice is handed on before the refusal.
    symbol_in_second[slice_characters + 77] = '*';
    std::string symbol_in_last = text;
    symbol_in_last[text.size() - 1] = '.';
    Case const cases[] = {
        { "padding inside", padded_inside, 0 },
        { "a symbol in the second slice", symbol_in_second, 1 },
        { "a symbol in the last slice", symbol_in_last, 2 },
        { "a broken length", text.substr(0, text.size() - 1), 0 },
    };
    for (auto const& c : cases) {
        for (auto const& room : rooms) {
            Taken taken;
            auto const result = decode(c.text, room, taken);
            ASSERT_FALSE(result) << c.what << " " << room.name;
            EXPECT_EQ(result.error(), codec::SliceStop::invalid_text) << c.what;
            EXPECT_EQ(taken.slice_sizes.size(), c.slices_handed_on) << c.what << " " << room.name;
        }
    }
}

TEST(SlicedDecode, a_refused_slice_stops_the_decoding)
{
    // Four full slices, so the refusal at index 2 comes with one more slice still to go.
    auto const text = codec::encode_base64(document(4 * slice_characters / 4 * 3));
    for (auto const& room : rooms) {
        Taken taken;
        auto const result = decode(text, room, taken, 2);
        ASSERT_FALSE(result) << room.name;
        // A refusal by the callback is told apart from a fault in the text, which gives
        // invalid_text.
        EXPECT_EQ(result.error(), codec::SliceStop::refused);
        EXPECT_EQ(taken.slice_sizes.size(), 2u) << room.name;
    }
}

} // namespace
