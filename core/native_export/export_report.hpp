#pragma once

// The verification of a host's status report against what the operation already
// knows, and its application in the same hold of the operation's state lock.

#include "core/native_export/export_broker.hpp"

#include <expected>
#include <string_view>

namespace core::exporting {

// A PDF-and-CSV platform's report, or a CSV-only platform's after
// `convert_csv_status_report`.
// Refusals change nothing, except that a report saying the file may have left
// before the claim still marks the operation.
std::expected<void, ExportError> apply_export_status_report(NativeExportBroker& broker, ExportOperation& operation,
    ExportStatusReport report);

// A CSV-only platform's report in the checked form: its own checks first, under the state
// lock, which is released before the report is applied.
std::expected<ExportStatusReport, ExportError> convert_csv_status_report(NativeExportBroker& broker,
    ExportOperation& operation, ExportCsvStatusReport report);

// A share host's status report (the share prepare answer's form), checked and
// applied; a final phase ends the operation and tells the host.
std::expected<void, ExportError> apply_share_status_report(NativeExportBroker& broker, ExportOperation& operation,
    std::string_view report_json);

} // namespace core::exporting
