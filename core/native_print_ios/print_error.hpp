#pragma once

// The error record of every print hand-off command: a code, its fixed message, and
// whether a job may already have reached the system print service.

#include "core/native_mobile_wait/wait_status.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace core::print_ios {

enum class PrintErrorCode : std::uint8_t {
    unsupported = 0,
    invalidRequest = 1,
    invalidResponse = 2,
    busy = 3,
    expired = 4,
    cancelled = 5,
    unavailable = 6,
};

struct PrintError {
    PrintErrorCode code = PrintErrorCode::invalidRequest;
    std::string_view message;
    // The page must not assume that nothing was printed.
    bool may_have_submitted = false;

    friend bool operator==(PrintError const&, PrintError const&) = default;
};

// The code with its own message; `may_have_submitted` starts false.
PrintError print_error_message(PrintErrorCode code, bool may_have_submitted = false);

// Busy, Stopped, Expired and Closed as the family's errors.
PrintError print_error_from_wait_status(mobile_wait::WaitStatus status);

// {"code", "message", "mayHaveSubmitted"}.
std::string print_error_json(PrintError const& error);

} // namespace core::print_ios
