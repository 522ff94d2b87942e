#pragma once

// The receipts an operation answers with: its state as a status receipt of its
// family, and the time it has left by both clocks.

#include "core/native_export/export_broker.hpp"

#include <cstdint>
#include <expected>

namespace core::exporting {

// The lesser of what the host clock and the program's clock leave, in ms.
std::uint64_t remaining_ms(NativeExportBroker& broker, ExportOperation const& operation);

std::expected<ExportStatusReceipt, ExportError> export_status_receipt(NativeExportBroker& broker, ExportOperation& operation);
// An operation past its time is first retired as expired; a phase with no share
// name is invalidResponse.
std::expected<ShareStatusReceipt, ExportError> share_status_receipt(NativeExportBroker& broker, ExportOperation& operation);

} // namespace core::exporting
