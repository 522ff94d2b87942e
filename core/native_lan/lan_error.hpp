#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string_view>

namespace core::lan {

// Codes of the LAN commands; each name is its own wire word.
enum class LanErrorCode : std::uint8_t {
    UNSUPPORTED_PLATFORM = 0,
    FOREGROUND_REQUIRED = 1,
    INVALID_ADDRESS = 2,
    NETWORK_UNAVAILABLE = 3,
    NETWORK_CHANGED = 4,
    LOCAL_NETWORK_DENIED = 5,
    BUSY = 6,
    INVALID_OPERATION = 7,
    INVALID_TICKET = 8,
    CANCELLED = 9,
    TIMEOUT = 10,
    INVALID_CAPABILITIES = 11,
    HTTP_REJECTED = 12,
    STATE_UNAVAILABLE = 13,
};

// The error answer of the LAN commands: a code and the fixed message of that code.
struct LanError {
    LanErrorCode code = LanErrorCode::INVALID_OPERATION;
    std::string_view message;

    friend bool operator==(LanError const&, LanError const&) = default;
};

std::string_view lan_error_code_word(LanErrorCode code);

// The code with its own message.
LanError lan_error(LanErrorCode code);

// {"code": word, "message": text}, in this order.
nlohmann::ordered_json encode_lan_error(LanError const& error);

} // namespace core::lan
