#pragma once

// Finding the operation a command names: the ids by their rule, the lookup of the
// pair in its family, the version check that looks the pair up when it is wrong,
// and a command's claim of the operation it found.

#include "core/native_export/export_broker.hpp"
#include "core/native_export/export_ids.hpp"
#include "core/native_mobile_wait/claimed_flag.hpp"

#include <cstdint>
#include <expected>
#include <string_view>

namespace core::exporting {

// The canonical-id rule; invalidRequest on failure.
std::expected<mobile_wait::Uuid, ExportError> parse_export_id(std::string_view text);
// Both texts by the canonical-id rule; invalidResponse on failure.
std::expected<handoff::WireKey, ExportError> parse_export_key(std::string_view operation_id, std::string_view generation);

// How a lookup failed: the pair names no operation, or the broker cannot tell.
enum class LookupMiss : std::uint8_t {
    not_found,
    unusable,
};

struct LookupError {
    ExportError error;
    LookupMiss miss = LookupMiss::not_found;
};

std::expected<ExportOperationHandle, LookupError> find_operation(NativeExportBroker& broker,
    std::string_view operation_id, std::string_view generation, ExportFamily family);
std::expected<ExportOperationHandle, ExportError> find_export_operation(NativeExportBroker& broker,
    std::string_view operation_id, std::string_view generation, ExportFamily family);

std::expected<void, ExportError> check_export_version(NativeExportBroker& broker, std::uint8_t version,
    std::string_view operation_id, std::string_view generation);
std::expected<void, ShareError> check_share_version(NativeExportBroker& broker, std::uint8_t version,
    std::string_view operation_id, std::string_view generation);

// A command's hold on the operation of a pair: found in its family, busy flag claimed.
struct ClaimedOperation {
    ExportOperationHandle operation;
    mobile_wait::ClaimedFlag busy;
};
// Why there is no hold: the lookup's error, with no operation; or busy, with the
// operation that was found.
struct ClaimRefusal {
    ExportError error;
    ExportOperationHandle operation;
};
std::expected<ClaimedOperation, ClaimRefusal> claim_export_operation(NativeExportBroker& broker,
    std::string_view operation_id, std::string_view generation, ExportFamily family);

} // namespace core::exporting
