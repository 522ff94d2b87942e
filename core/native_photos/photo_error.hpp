#pragma once

// The error record of the photo and camera families, its two message tables, the
// id rule that both families apply, and their main-window check.

#include "core/native_mobile_wait.hpp"
#include "framework/window.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace core {

// Codes in their wire order.
enum class PhotoErrorCode : std::uint8_t {
    unsupported = 0,
    invalidRequest = 1,
    busy = 2,
    cancelled = 3,
    expired = 4,
    invalidResponse = 5,
    drainerStopped = 6,
    resultLost = 7,
};

struct PhotoError {
    PhotoErrorCode code;
    std::string message;

    friend bool operator==(PhotoError const&, PhotoError const&) = default;
};

std::string_view photo_error_code_word(PhotoErrorCode code);
std::string_view photos_message(PhotoErrorCode code);
std::string_view camera_message(PhotoErrorCode code);

// The broker builds every error with the photos message of its code.
PhotoError photo_error(PhotoErrorCode code);
// The same code with the camera message; camera commands apply it to every error,
// the host's own included.
PhotoError camera_error(PhotoError error);

// {"code": word, "message": text}, in this order.
nlohmann::ordered_json encode_photo_error(PhotoError const& error);

// 36 characters, not nil, canonical after ASCII lower-casing; used for operation
// ids, generations and tickets.
std::expected<Uuid, PhotoError> parse_photo_operation_id(std::string_view text);

std::expected<void, PhotoError> check_photos_main_window(std::string_view label);
std::expected<void, PhotoError> check_photos_main_window(framework::Window const& window);

} // namespace core
