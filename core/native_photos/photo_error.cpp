#include "core/native_photos/photo_error.hpp"

#include "core/native_mobile_wait/operation_id.hpp"

namespace core {

std::string_view photo_error_code_word(PhotoErrorCode code)
{
    switch (code) {
    case PhotoErrorCode::unsupported:
        return "unsupported";
    case PhotoErrorCode::invalidRequest:
        return "invalidRequest";
    case PhotoErrorCode::busy:
        return "busy";
    case PhotoErrorCode::cancelled:
        return "cancelled";
    case PhotoErrorCode::expired:
        return "expired";
    case PhotoErrorCode::invalidResponse:
        return "invalidResponse";
    case PhotoErrorCode::drainerStopped:
        return "drainerStopped";
    case PhotoErrorCode::resultLost:
        return "resultLost";
    }
    return "invalidRequest";
}

nlohmann::ordered_json encode_photo_error(PhotoError const& error)
{
    nlohmann::ordered_json out;
    out["code"] = photo_error_code_word(error.code);
    out["message"] = error.message;
    return out;
}

std::expected<Uuid, PhotoError> parse_photo_operation_id(std::string_view text)
{
    if (auto uuid = read_canonical_operation_id(text))
        return *uuid;
    return std::unexpected(PhotoError { PhotoErrorCode::invalidRequest, std::string(photo_invalid_request_message) });
}

} // namespace core
