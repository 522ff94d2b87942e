/*
 * Gives photo errors their JSON form: a code word and the message, in that order, which
 * ordered_json preserves. The words are spelled out in a switch, so reordering the enum does not
 * change them.
 */
#include "core/photo_error.hpp"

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
    // Reached only by a value outside the listed codes, which then reads as an invalid request.
    return "invalidRequest";
}

nlohmann::ordered_json encode_photo_error(PhotoError const& error)
{
    nlohmann::ordered_json out;
    out["code"] = photo_error_code_word(error.code);
    out["message"] = error.message;
    return out;
}

} // namespace core
