/*
 * Converts blue-first bitmap pixels into an RGBA icon, borrowing alpha from the mask when the
 * colour bitmap has none. The overloads of default_window_icon feed a resource's stored bytes
 * through that same conversion.
 */
#include "framework/icon.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace framework {

std::optional<Icon> icon_from_bitmaps(std::uint32_t width, std::uint32_t height,
                                      std::optional<BitmapPixels> colour,
                                      MaskReader const& read_mask)
{
    if (!colour)
        return std::nullopt;
    // Widening before the multiplication keeps it out of 32-bit arithmetic. A 32 by 32 icon takes
    // 128 bytes a row and 4096 in all.
    std::size_t const row_bytes = std::size_t { width } * 4;
    std::size_t const size = row_bytes * height;
    if (colour->size() < size)
        return std::nullopt;
    BitmapPixels pixels = std::move(*colour);
    pixels.resize(size);
    std::size_t const count = size / 4;

    // One non-zero alpha byte ends the scan and keeps the colour's own alpha.
    bool all_clear = true;
    for (std::size_t i = 0; i < count && all_clear; ++i)
        all_clear = pixels[i * 4 + 3] == 0;

    // An icon without an alpha channel keeps its transparency in the mask.
    if (all_clear) {
        if (!read_mask)
            return std::nullopt;
        auto mask = read_mask();
        if (!mask)
            return std::nullopt;
        // Pixels beyond the end of a shorter mask keep alpha 0 and stay transparent.
        std::size_t const both = std::min(count, mask->size() / 4);
        for (std::size_t i = 0; i < both; ++i)
            pixels[i * 4 + 3] = (*mask)[i * 4] == 0 ? 255 : 0;
    }

    // Swaps blue and red, so 10, 20, 30, 255 becomes 30, 20, 10, 255.
    for (std::size_t i = 0; i < count; ++i)
        std::swap(pixels[i * 4], pixels[i * 4 + 2]);

    return Icon { .rgba = std::move(pixels), .width = width, .height = height };
}

std::optional<Icon> default_window_icon(std::optional<platform::IconResource> const& resource)
{
    if (!resource)
        return std::nullopt;
    std::optional<BitmapPixels> colour;
    if (resource->colour)
        colour.emplace(resource->colour->begin(), resource->colour->end());
    auto const mask = resource->mask;
    // The mask bytes are copied into a vector only if the reader is called.
    return icon_from_bitmaps(resource->width, resource->height, std::move(colour),
                             [mask] { return std::optional<BitmapPixels>(std::in_place, mask.begin(), mask.end()); });
}

std::optional<Icon> default_window_icon()
{
    return default_window_icon(platform::load_icon_resource());
}

} // namespace framework
