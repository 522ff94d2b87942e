#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "framework/config.hpp"
#include "platform/icon_resource.hpp"

namespace framework {

// Pixels read from one of an icon's bitmaps: 4 bytes a pixel (blue, green, red, alpha),
// rows top to bottom, holding only the rows that the read copied.
using BitmapPixels = std::vector<std::uint8_t>;

// Reads the mask bitmap; none when the read fails.
using MaskReader = std::function<std::optional<BitmapPixels>()>;

// Turns an icon's bitmaps into an RGBA window icon of width by height. `colour` is none
// for a monochrome icon. The mask is read only when every colour alpha byte is zero, and
// then gives the alpha: opaque where the mask pixel's first byte is 0. A monochrome icon,
// a colour read of fewer than `height` rows or a failed mask read gives no icon.
std::optional<Icon> icon_from_bitmaps(std::uint32_t width, std::uint32_t height,
                                      std::optional<BitmapPixels> colour,
                                      MaskReader const& read_mask);

// The default window icon from an icon resource; none without one.
std::optional<Icon> default_window_icon(std::optional<platform::IconResource> const& resource);

// The same, from the icon compiled into this executable.
std::optional<Icon> default_window_icon();

} // namespace framework
