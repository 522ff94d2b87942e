#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace platform {

// One icon as the system's icon resource hands it out: its colour and mask bitmaps at
// the icon's size, each 4 bytes a pixel (blue, green, red, alpha), rows top to bottom.
// The spans point at storage that lives for the whole process.
struct IconResource {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // None for a monochrome icon, which has a mask only.
    std::optional<std::span<std::uint8_t const>> colour;
    std::span<std::uint8_t const> mask;
};

// The program's own icon, compiled into the executable; none when it carries none.
std::optional<IconResource> load_icon_resource();

} // namespace platform
