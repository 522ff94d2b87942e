#pragma once

#include <cstdint>
#include <string_view>

namespace core::mobile_wait {

// The refusal of an id by the export and print hand-off families: code 1 with the
// family's text. Their own error records are built from it.
struct IdRefusal {
    std::uint8_t code = 1;
    std::string_view message;

    friend bool operator==(IdRefusal const&, IdRefusal const&) = default;
};

} // namespace core::mobile_wait
