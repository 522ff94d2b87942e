#pragma once

// The photo and camera commands' main-window guard and its refusal record.

#include "core/native_mobile_wait/window_guard.hpp"
#include "core/native_photos/photo_error.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace core::photos {

inline PhotoError photos_main_window_refusal()
{
    return { PhotoErrorCode::invalidRequest, std::string(photo_invalid_request_message) };
}

inline std::expected<void, PhotoError> check_photos_main_window(framework::Window const& window)
{
    return mobile_wait::check_main_window(window, photos_main_window_refusal());
}

} // namespace core::photos
