#pragma once

// The error records of the export and share families: one code list, the table of
// each code's wire word and its two texts, and the errors of a wait or an id.

#include "core/handoff/wire_key.hpp"
#include "core/native_mobile_wait/id_refusal.hpp"
#include "core/native_mobile_wait/wait_status.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace core::exporting {

// The codes of both families, in their wire order.
enum class ExportErrorCode : std::uint8_t {
    unsupported = 0,
    invalidRequest = 1,
    busy = 2,
    expired = 3,
    cancelled = 4,
    invalidResponse = 5,
    unavailable = 6,
};

struct ExportError {
    std::string_view message;
    ExportErrorCode code = ExportErrorCode::invalidRequest;
    bool may_have_exported = false;

    friend bool operator==(ExportError const&, ExportError const&) = default;
};

std::string_view export_error_code_name(ExportErrorCode code);
std::string_view export_error_message(ExportErrorCode code);
std::string_view share_error_message(ExportErrorCode code);

// The code's export text with the given flag.
ExportError export_error(ExportErrorCode code, bool may_have_exported = false);
// The invalid-request error, the families' most common refusal.
inline ExportError invalid_request(bool may_have_exported = false)
{
    return export_error(ExportErrorCode::invalidRequest, may_have_exported);
}
// A wait that ended without an answer: busy, cancelled, expired or unavailable.
ExportError export_error_of(mobile_wait::WaitStatus status);
// An id refused by its rule or by the window guard.
ExportError export_error_of(mobile_wait::IdRefusal const& refusal);

nlohmann::ordered_json encode_export_error(ExportError const& error);

// The share family's wire name, in its errors and its records.
inline constexpr std::string_view share_family_name = "share";

// A share error is written with its code's share text.
struct ShareError {
    ExportErrorCode code = ExportErrorCode::invalidRequest;
    std::optional<handoff::WireKey> key; // the recorded key of the operation concerned
    bool may_have_shared = false;

    friend bool operator==(ShareError const&, ShareError const&) = default;
};

nlohmann::ordered_json encode_share_error(ShareError const& error);

} // namespace core::exporting
