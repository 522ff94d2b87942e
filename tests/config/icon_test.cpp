/*
 * Builds small bitmaps by hand and checks the RGBA icon made from them. The colour goes in as BGRA
 * together with a mask reader, which is needed when the colour carries no alpha. Input that cannot
 * make an icon has to give an empty result. The last tests start from an icon resource instead,
 * one of them from the program's own.
 */
#include "framework/icon.hpp"

#include <gtest/gtest.h>

namespace {

using framework::BitmapPixels;
using framework::MaskReader;

// A 2x2 colour bitmap, BGRA, with the given alpha bytes.
BitmapPixels colour_2x2(std::uint8_t a0, std::uint8_t a1, std::uint8_t a2, std::uint8_t a3)
{
    // The pixels differ in their colour bytes, so a swapped channel or pixel shows: 11, 12, 13
    // must come out as 13, 12, 11.
    return { 1, 2, 3, a0, 11, 12, 13, a1, 21, 22, 23, a2, 31, 32, 33, a3 };
}

// The reader keeps its own copy of the mask. The counter is reached through the pointer and must
// outlive the reader; null means no counting.
MaskReader mask_of(BitmapPixels mask, int* reads = nullptr)
{
    return [mask, reads]() -> std::optional<BitmapPixels> {
        if (reads)
            ++*reads;
        return mask;
    };
}

TEST(IconFromBitmaps, takes_the_alpha_from_the_mask_when_the_colour_has_none)
{
    // Black mask pixels are opaque, anything else transparent.
    BitmapPixels const mask { 0, 0, 0, 0, 255, 255, 255, 0, 0, 9, 9, 9, 1, 0, 0, 0 };
    auto const icon = framework::icon_from_bitmaps(2, 2, colour_2x2(0, 0, 0, 0), mask_of(mask));
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->width, 2u);
    EXPECT_EQ(icon->height, 2u);
    // The first byte of a mask pixel decides: 0, 9, 9, 9 still gives 255, while 1, 0, 0, 0 gives
    // 0.
    EXPECT_EQ(icon->rgba, (BitmapPixels { 3, 2, 1, 255, 13, 12, 11, 0, 23, 22, 21, 255, 33, 32, 31, 0 }));
}

TEST(IconFromBitmaps, sets_alpha_only_over_the_pixels_a_short_mask_holds)
{
    BitmapPixels const mask { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }; // two whole pixels and a stray half
    auto const icon = framework::icon_from_bitmaps(2, 2, colour_2x2(0, 0, 0, 0), mask_of(mask));
    ASSERT_TRUE(icon);
    // The stray half sets nothing, so the third pixel keeps alpha 0 like the fourth.
    EXPECT_EQ(icon->rgba, (BitmapPixels { 3, 2, 1, 255, 13, 12, 11, 255, 23, 22, 21, 0, 33, 32, 31, 0 }));
}

TEST(IconFromBitmaps, keeps_the_colour_alpha_and_does_not_read_the_mask)
{
    int reads = 0;
    BitmapPixels const mask(16, 0);
    // One alpha byte other than 0 is enough to keep the colour's alpha. The black mask would give
    // 255 throughout if it were used.
    auto const icon = framework::icon_from_bitmaps(2, 2, colour_2x2(0, 128, 0, 0), mask_of(mask, &reads));
    ASSERT_TRUE(icon);
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(icon->rgba, (BitmapPixels { 3, 2, 1, 0, 13, 12, 11, 128, 23, 22, 21, 0, 33, 32, 31, 0 }));
}

TEST(IconFromBitmaps, gives_no_icon_when_the_mask_cannot_be_read)
{
    MaskReader const failing = [] { return std::optional<BitmapPixels> {}; };
    EXPECT_FALSE(framework::icon_from_bitmaps(2, 2, colour_2x2(0, 0, 0, 0), failing));
    EXPECT_FALSE(framework::icon_from_bitmaps(2, 2, colour_2x2(0, 0, 0, 0), MaskReader {}));
}

TEST(IconFromBitmaps, gives_no_icon_for_a_short_colour_read)
{
    // The alpha bytes are 1, so the mask plays no part: the length rules the icon out, 8 bytes
    // where 2 * 2 * 4 = 16 are needed.
    auto colour = colour_2x2(1, 1, 1, 1);
    colour.resize(8); // one row of two
    EXPECT_FALSE(framework::icon_from_bitmaps(2, 2, colour, mask_of(BitmapPixels(16, 0))));
}

TEST(IconFromBitmaps, gives_no_icon_for_a_monochrome_icon)
{
    EXPECT_FALSE(framework::icon_from_bitmaps(2, 2, std::nullopt, mask_of(BitmapPixels(16, 0))));
}

TEST(DefaultWindowIcon, is_none_without_an_icon_resource)
{
    EXPECT_FALSE(framework::default_window_icon(std::nullopt));
}

TEST(DefaultWindowIcon, is_none_for_a_monochrome_resource)
{
    std::uint8_t const mask[4] {};
    platform::IconResource const resource { .width = 1, .height = 1, .colour = std::nullopt, .mask = mask };
    EXPECT_FALSE(framework::default_window_icon(resource));
}

TEST(DefaultWindowIcon, comes_from_the_icon_compiled_into_the_program)
{
    auto const resource = platform::load_icon_resource();
    ASSERT_TRUE(resource);
    ASSERT_TRUE(resource->colour);
    EXPECT_EQ(resource->colour->size(), std::size_t { resource->width } * resource->height * 4);

    auto const icon = framework::default_window_icon();
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->width, 32u);
    EXPECT_EQ(icon->height, 32u);
    ASSERT_EQ(icon->rgba.size(), 32u * 32u * 4u);
    // Corners are transparent, the middle of the square is opaque, and the bytes are
    // the resource's with red and blue swapped.
    EXPECT_EQ(icon->rgba[3], 0);
    // Row 16, column 2 is pixel 514, which starts at byte 2056.
    std::size_t const mid = (16 * 32 + 2) * 4;
    EXPECT_EQ(icon->rgba[mid + 3], 255);
    EXPECT_EQ(icon->rgba[mid + 0], (*resource->colour)[mid + 2]);
    EXPECT_EQ(icon->rgba[mid + 2], (*resource->colour)[mid + 0]);
}

} // namespace
