#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace core::lan {

// The error answer of the LAN commands: a code word and the fixed message of that code.
struct LanError {
    std::string code;
    std::string message;

    friend bool operator==(LanError const&, LanError const&) = default;
};

// The message is chosen by exact match of the code; unknown codes get the generic one.
LanError lan_error_from_code(std::string_view code);

// {"code": ..., "message": ...}, in this order.
nlohmann::ordered_json encode_lan_error(LanError const& error);

} // namespace core::lan
