#include "core/native_export/export_report.hpp"

#include "core/broker_kit/document_limits.hpp"
#include "core/native_export/export_lookup.hpp"

#include <algorithm>

namespace core::exporting {

namespace {

constexpr std::uint8_t last_phase = static_cast<std::uint8_t>(ExportPhase::unknown);
constexpr std::uint64_t max_page_count = 1000;

std::unexpected<ExportError> refuse(ExportErrorCode code = ExportErrorCode::invalidResponse)
{
    return std::unexpected(export_error(code));
}

ExportPhase phase_number(std::uint8_t phase) { return static_cast<ExportPhase>(phase); }
std::uint8_t number_of(ExportPhase phase) { return static_cast<std::uint8_t>(phase); }

bool is_failure_phase(ExportPhase phase)
{
    return phase == ExportPhase::cancelled || phase == ExportPhase::expired || phase == ExportPhase::failed;
}

// The reported key must name the recorded one.
std::expected<void, ExportError> check_report_key(ExportOperation& operation, handoff::WireKey const& reported)
{
    auto recorded = recorded_export_key(operation);
    if (!recorded)
        return std::unexpected(recorded.error());
    if (*recorded != reported)
        return refuse();
    return {};
}

std::expected<void, ExportError> check_report_key(ExportOperation& operation, handoff::WireKeyText const& reported)
{
    auto parsed = parse_export_key(reported.operation_id, reported.generation);
    if (!parsed)
        return std::unexpected(parsed.error());
    return check_report_key(operation, *parsed);
}

// Reported metadata against the operation's document and its prepared content.
bool metadata_fits(ExportOperation const& operation, ExportOperationState const& s, ExportMetadata const& metadata)
{
    if (metadata.name != default_file_name(operation.document) || metadata.byte_length < 1
        || metadata.byte_length > broker_kit::max_document_bytes || metadata.kind != operation.document.kind)
        return false;
    if (metadata.kind == DocumentKind::pdf) {
        if (!metadata.page_count || *metadata.page_count < 1 || *metadata.page_count > max_page_count)
            return false;
    } else if (metadata.page_count) {
        return false;
    }
    if (!s.expected_digest || metadata.byte_length != s.expected_byte_length || metadata.sha256 != *s.expected_digest)
        return false;
    return !s.metadata || *s.metadata == metadata;
}

// A canonical ticket text, or a refusal.
std::expected<std::optional<std::string>, ExportError> canonical_ticket(std::optional<std::string> const& ticket)
{
    if (!ticket)
        return std::optional<std::string>();
    auto parsed = parse_operation_id(*ticket);
    if (!parsed)
        return refuse();
    return std::optional(mobile_wait::canonical_text(*parsed));
}

} // namespace

std::expected<void, ExportError> apply_export_status_report(NativeExportBroker& broker, ExportOperation& operation,
    ExportStatusReport report)
{
    auto const csv_only = broker.platform == ExportPlatform::csvOnly;
    if (report.version != 2)
        return refuse();
    if (auto key = check_report_key(operation, report.key); !key)
        return key;
    if (!export_operation_is_current(broker, operation))
        return refuse();
    auto ticket = canonical_ticket(report.ticket);
    if (!ticket)
        return std::unexpected(ticket.error());
    // A phase outside the table would be written as "reserved": never take it.
    if (report.phase > last_phase)
        return refuse();
    auto const f = phase_number(report.phase);
    auto const may_have = report.may_have_exported;

    bool ended = false;
    {
        auto state = operation.state.lock();
        if (!state)
            return refuse(ExportErrorCode::invalidRequest);
        auto& s = **state;
        if (!is_open_phase(s.phase))
            return refuse();
        if (f == ExportPhase::unknown && !may_have)
            return refuse();
        if (may_have && !s.claimed) {
            s.may_have = true;
            return refuse();
        }
        if ((csv_only && f == ExportPhase::systemReportedExported) || (!csv_only && f == ExportPhase::descriptorVerified)
            || (csv_only && f == ExportPhase::systemReportedCancelled && report.metadata))
            return refuse();
        if (!report.document) {
            if (f != ExportPhase::unknown || !may_have || report.metadata || *ticket)
                return refuse();
        } else if (*report.document != operation.document) {
            return refuse();
        }
        if (report.metadata && !metadata_fits(operation, s, *report.metadata))
            return refuse();
        auto const csv_cancel = csv_only && f == ExportPhase::systemReportedCancelled;
        if (!report.metadata && s.metadata && f != ExportPhase::unknown && !csv_cancel)
            return refuse();
        auto const number = report.phase;
        if (number >= 2 && number <= 6 && !report.metadata && !csv_cancel)
            return refuse();
        if (number <= 1 && (report.metadata || may_have))
            return refuse();
        if (ticket->has_value() != (f == ExportPhase::prepared))
            return refuse();
        if (f == ExportPhase::prepared && s.ticket && *s.ticket != **ticket)
            return refuse();
        // A prepared report on a claimed operation only confirms it.
        auto const keep = f == ExportPhase::prepared && s.claimed;
        if (number >= 3 && number <= 6 && (!s.claimed || !may_have))
            return refuse();
        if (!keep && number < std::min<std::uint8_t>(number_of(s.phase), 4))
            return refuse();
        if (!operation.open.load() || mobile_wait::deadline_has_passed(operation.deadline, *broker.services().clock)
            || !export_operation_is_current(broker, operation))
            return refuse(ExportErrorCode::expired);

        s.may_have = s.may_have || may_have;
        if (!keep) {
            s.phase = s.may_have && is_failure_phase(f) ? ExportPhase::unknown : f;
            s.ticket = std::move(*ticket);
        }
        if (!report.document) {
            s.document_known = false;
            s.metadata.reset();
        } else if (csv_only && (f == ExportPhase::systemReportedCancelled || f == ExportPhase::unknown)) {
            s.metadata.reset();
        } else if (report.metadata) {
            s.metadata = std::move(report.metadata);
        }
        if (!is_open_phase(s.phase)) {
            s.ticket.reset();
            ended = true;
        }
    }
    if (ended)
        end_operation(operation);
    return {};
}

std::expected<ExportStatusReport, ExportError> convert_csv_status_report(NativeExportBroker& broker,
    ExportOperation& operation, ExportCsvStatusReport report)
{
    if (report.version != 2)
        return refuse();
    if (auto key = check_report_key(operation, report.key); !key)
        return std::unexpected(key.error());
    if (!export_operation_is_current(broker, operation))
        return refuse();
    std::optional<ExportMetadata> metadata;
    {
        auto state = operation.state.lock();
        if (!state)
            return refuse(ExportErrorCode::invalidRequest);
        auto& s = **state;
        if (!is_open_phase(s.phase))
            return refuse();
        s.may_have = s.may_have || report.may_have_exported;
        auto const f = phase_number(report.phase);
        if (f == ExportPhase::systemReportedExported)
            return refuse();
        if (f == ExportPhase::systemReportedCancelled && report.metadata)
            return refuse();
        if (report.metadata) {
            if (report.metadata->mime_type != "text/csv")
                return refuse();
            metadata = std::move(report.metadata->metadata);
        }
    }
    // Applied after the lock is released: the verification takes it again.
    return ExportStatusReport { std::move(report.key), std::move(report.ticket), std::move(metadata), operation.document,
        report.may_have_exported, report.phase, report.version };
}

std::expected<void, ExportError> apply_share_status_report(NativeExportBroker& broker, ExportOperation& operation,
    std::string_view report_json)
{
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(report_json.data(), report_json.size()).get(root))
        return refuse();
    auto report = read_share_prepare_answer(root);
    if (!report || report->version != 1)
        return refuse();
    if (auto key = check_report_key(operation, report->key); !key)
        return key;
    if (auto live = check_share_operation_live(broker, operation); !live)
        return live;
    auto ticket = canonical_ticket(report->ticket);
    if (!ticket)
        return std::unexpected(ticket.error());
    auto const f = export_phase_of(report->phase);
    auto const may_have = report->may_have_shared;

    bool ended = false;
    {
        auto state = operation.state.lock();
        if (!state)
            return refuse(ExportErrorCode::invalidRequest);
        auto& s = **state;
        if (!is_open_phase(s.phase))
            return refuse();
        if ((f == ExportPhase::unknown && !may_have) || (may_have && !s.claimed))
            return refuse();
        if (report->document) {
            if (*report->document != operation.document)
                return refuse();
            if (report->metadata && !metadata_fits(operation, s, *report->metadata))
                return refuse();
        } else if (f != ExportPhase::unknown || !may_have || report->metadata || *ticket) {
            return refuse();
        }
        if (!report->metadata && s.metadata && f != ExportPhase::unknown)
            return refuse();
        if ((f == ExportPhase::prepared || f == ExportPhase::presenting) && !report->metadata)
            return refuse();
        if (ticket->has_value() != (f == ExportPhase::prepared))
            return refuse();
        if (f == ExportPhase::prepared && s.ticket && *s.ticket != **ticket)
            return refuse();
        if (f == ExportPhase::presenting && (!s.claimed || !may_have))
            return refuse();
        if ((f == ExportPhase::reserved || f == ExportPhase::preparing) && (report->metadata || may_have))
            return refuse();
        auto const keep = f == ExportPhase::prepared && s.claimed;
        auto const shown = std::min(number_of(f), number_of(ExportPhase::presenting));
        if (!keep && shown < number_of(s.phase))
            return refuse();
        if (!operation.open.load() || mobile_wait::deadline_has_passed(operation.deadline, *broker.services().clock))
            return refuse(ExportErrorCode::expired);

        s.may_have = s.may_have || may_have;
        if (!keep) {
            s.phase = s.may_have && is_failure_phase(f) ? ExportPhase::unknown : f;
            s.ticket = s.may_have ? std::nullopt : std::move(*ticket);
        }
        if (!report->document) {
            s.document_known = false;
            s.metadata.reset();
        } else if (report->metadata) {
            s.metadata = std::move(report->metadata);
        }
        if (!is_open_phase(s.phase)) {
            s.ticket.reset();
            ended = true;
        }
    }
    if (ended) {
        end_operation(operation);
        spawn_retire_waits(broker, operation);
        return {};
    }
    return check_share_operation_live(broker, operation);
}

} // namespace core::exporting
