// The icon resource of the Linux build: the raw bitmaps under assets/icons, turned into
// byte arrays by the build (icon_data.cpp).
#include "platform/icon_resource.hpp"

#include <cstddef>

namespace platform::icon_data {
extern std::uint32_t const width;
extern std::uint32_t const height;
extern std::uint8_t const colour[];
extern std::size_t const colour_size;
extern std::uint8_t const mask[];
extern std::size_t const mask_size;
} // namespace platform::icon_data

namespace platform {

std::optional<IconResource> load_icon_resource()
{
    namespace d = icon_data;
    if (d::width == 0 || d::height == 0)
        return std::nullopt;
    return IconResource {
        .width = d::width,
        .height = d::height,
        .colour = std::span(d::colour, d::colour_size),
        .mask = std::span(d::mask, d::mask_size),
    };
}

} // namespace platform
