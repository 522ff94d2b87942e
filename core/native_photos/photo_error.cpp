/*
 * Keeps one row for each error code, with its wire word and both families' messages, and builds,
 * rewords and encodes errors from it. An error starts with the photos message, and a camera
 * command swaps in the camera text of the same code at the end. The lookups share one fallback
 * row, so they give a word and a message for an unknown code too.
 */
#include "core/native_photos/photo_error.hpp"

#include "core/broker_kit/code_table.hpp"
#include "core/native_mobile_wait/operation_id.hpp"

#include <array>

namespace core::photos {

namespace {

// The views point at string literals, so what the lookups return stays valid for the whole run.
struct CodeTexts {
    std::string_view word;
    std::string_view photos;
    std::string_view camera;
};

constexpr std::array<CodeTexts, 8> code_texts { {
    { "unsupported", "本设备的原生相册功能尚未启用", "本设备的原生相机功能尚未启用" },
    { "invalidRequest", photo_invalid_request_message, "相机操作无效或已失效" },
    { "busy", "照片操作仍在处理中，请稍后重试", "相机操作仍在处理中，请稍后重试" },
    { "cancelled", "照片操作已取消", "相机操作已取消" },
    { "expired", "照片操作已过期，请重新选择", "相机操作已过期，请重新拍摄" },
    { "invalidResponse", "无法验证原生照片结果", "无法验证原生拍摄结果" },
    { "drainerStopped", "原生照片服务当前不可用", "原生相机服务当前不可用" },
    { "resultLost", "照片读取结果未确认，请重新选择", "拍摄读取结果未确认，请重新明确拍摄" },
} };
// Catches a missing or extra row, since resultLost is 7 and 8 rows are needed, but not two rows in
// the wrong order.
static_assert(code_texts.size() == static_cast<std::size_t>(PhotoErrorCode::resultLost) + 1);

// A code outside the table (only a host could send one) reads as an invalid request.
CodeTexts const& texts_of(PhotoErrorCode code)
{
    return broker_kit::row_of(code_texts, code, PhotoErrorCode::invalidRequest);
}

} // namespace

std::string_view photo_error_code_word(PhotoErrorCode code) { return texts_of(code).word; }
std::string_view photos_message(PhotoErrorCode code) { return texts_of(code).photos; }
std::string_view camera_message(PhotoErrorCode code) { return texts_of(code).camera; }

PhotoError photo_error(PhotoErrorCode code) { return PhotoError { code, std::string(photos_message(code)) }; }

PhotoError camera_error(PhotoError error)
{
    // Only the text changes; even a code outside the table is kept as it came.
    error.message = std::string(camera_message(error.code));
    return error;
}

nlohmann::ordered_json encode_photo_error(PhotoError const& error)
{
    nlohmann::ordered_json out;
    out["code"] = photo_error_code_word(error.code);
    out["message"] = error.message;
    return out;
}

std::expected<mobile_wait::Uuid, PhotoError> parse_photo_operation_id(std::string_view text)
{
    if (auto uuid = mobile_wait::read_canonical_operation_id(text))
        return *uuid;
    return std::unexpected(photo_error(PhotoErrorCode::invalidRequest));
}

} // namespace core::photos
