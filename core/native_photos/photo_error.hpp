#pragma once

// The error record of the photo and camera families, its two message tables, and
// the id rule that both families apply.

#include "core/native_mobile_wait/uuid.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace core::photos {

// Codes of the photo and camera families, in their wire order.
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

// The photo family's answer for an id, generation or ticket it cannot use.
inline constexpr std::string_view photo_invalid_request_message = "照片操作无效或已失效";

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
std::expected<mobile_wait::Uuid, PhotoError> parse_photo_operation_id(std::string_view text);

} // namespace core::photos
