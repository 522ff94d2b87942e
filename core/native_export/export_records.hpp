#pragma once

// What the export and share commands answer and what they read: documents and their
// metadata, the phase names, the receipts, the share requests and the share host's
// wire records. The error records are export_error.hpp's.

#include "core/handoff/wire_key.hpp"
#include "core/handoff/wire_record.hpp"
#include "core/native_export/export_error.hpp"
#include "core/native_mobile_wait/uuid.hpp"

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace core::exporting {

// ---------------------------------------------------------------------------
// Documents and metadata

enum class DocumentKind : std::uint8_t {
    pdf = 0,
    csv = 1,
};

// A document is its kind and one of the kind's three title indexes.
struct ExportDocument {
    DocumentKind kind = DocumentKind::pdf;
    std::uint8_t title = 0;

    friend bool operator==(ExportDocument const&, ExportDocument const&) = default;
};

std::string_view document_kind_name(DocumentKind kind);
std::string_view document_title_name(ExportDocument document);
std::string_view default_file_name(ExportDocument document);

inline constexpr std::string_view export_document_expectation = "ExportDocument tagged object";
inline constexpr std::string_view export_metadata_expectation = "ExportMetadata tagged object";

// Exactly "kind" and "title" in any order, names compared exactly.
std::optional<ExportDocument> read_export_document(simdjson::dom::element value);
nlohmann::ordered_json encode_export_document(ExportDocument document);

// What the host reported of the exported file. The reader checks shape only; the
// bounds belong to the verification of a status report.
struct ExportMetadata {
    DocumentKind kind = DocumentKind::pdf;
    std::string name;
    std::uint64_t byte_length = 0;
    std::string sha256;
    std::optional<std::uint64_t> page_count; // present exactly for pdf

    friend bool operator==(ExportMetadata const&, ExportMetadata const&) = default;
};

std::optional<ExportMetadata> read_export_metadata(simdjson::dom::element value);
nlohmann::ordered_json encode_export_metadata(ExportMetadata const& metadata);

// ---------------------------------------------------------------------------
// Phases

// The internal phases of an operation, named as the export receipts name them.
enum class ExportPhase : std::uint8_t {
    reserved = 0,
    preparing = 1,
    prepared = 2,
    presenting = 3,
    systemReportedExported = 4,
    systemReportedCancelled = 5,
    descriptorVerified = 6,
    cancelled = 7,
    expired = 8,
    failed = 9,
    unknown = 10,
};

// Reserved to presenting; every later phase is final.
constexpr bool is_open_phase(ExportPhase phase) { return static_cast<std::uint8_t>(phase) <= 3; }

enum class SharePhase : std::uint8_t {
    reserved = 0,
    preparing = 1,
    prepared = 2,
    claimed = 3,
    cancelled = 4,
    expired = 5,
    failed = 6,
    unknown = 7,
};

// A value outside the table is written "reserved".
std::string_view export_phase_name(ExportPhase phase);
std::string_view share_phase_name(SharePhase phase);
std::optional<SharePhase> read_share_phase(std::string_view name);

// Internal 4, 5 and 6 have no share phase.
std::optional<SharePhase> share_phase_of(ExportPhase phase);
ExportPhase export_phase_of(SharePhase phase);

// ---------------------------------------------------------------------------
// Receipts and capabilities

// The answer of prepare, status, present and cancel: `ExportStatusReceipt` for export,
// `ShareStatusReceipt` for share, which differ in their phase names.
template <class Phase>
struct OperationReceipt {
    handoff::WireKey key;
    std::optional<ExportDocument> document;
    Phase phase {};
    std::optional<std::string> ticket;
    std::optional<ExportMetadata> metadata;
    bool may_have = false; // "mayHaveExported" or "mayHaveShared"
    std::uint64_t remaining_ms = 0;
};

using ExportStatusReceipt = OperationReceipt<ExportPhase>;
using ShareStatusReceipt = OperationReceipt<SharePhase>;

struct ExportBeginReceipt {
    handoff::WireKey key;
    ExportDocument document;
    std::uint64_t remaining_ms = 0;
};

std::string encode_status_receipt(ExportStatusReceipt const& receipt);
std::string encode_share_status_receipt(ShareStatusReceipt const& receipt);
std::string encode_begin_receipt(ExportBeginReceipt const& receipt);
std::string encode_share_begin_receipt(ExportBeginReceipt const& receipt);

inline constexpr std::uint64_t export_ttl_ms = 180'000;

struct ExportCapabilities {
    bool supported = false;
    bool hardware_validated = false;
    bool csv_only = false;
};

std::string encode_export_capabilities(ExportCapabilities const& capabilities);

// ---------------------------------------------------------------------------
// Share requests, as the page sends them under "request"

struct ShareBeginRequest {
    std::uint8_t version = 0;
    std::string operation_id;
    ExportDocument document;
};

struct ShareKeyRequest {
    std::uint8_t version = 0;
    std::string operation_id;
    std::string generation;
};

struct SharePresentRequest {
    std::uint8_t version = 0;
    std::string operation_id;
    std::string generation;
    std::string ticket;
};

inline constexpr std::string_view share_begin_request_expectation = "ShareBeginRequest object";
inline constexpr std::string_view share_key_request_expectation = "ShareKeyRequest object";
inline constexpr std::string_view share_present_request_expectation = "SharePresentRequest object";
inline constexpr std::string_view share_prepare_request_expectation = "SharePrepareRequest object";

// Exactly their keys, each once; "family" is the text "share" or {"share": null}.
std::optional<ShareBeginRequest> read_share_begin_request(simdjson::dom::element value);
std::optional<ShareKeyRequest> read_share_key_request(simdjson::dom::element value);
std::optional<SharePresentRequest> read_share_present_request(simdjson::dom::element value);
bool is_share_family(simdjson::dom::element value);

// ---------------------------------------------------------------------------
// The share host's wire records

struct ShareWireStatus {
    std::uint8_t version = 0;
    handoff::WireKey key;
    SharePhase phase = SharePhase::reserved;
    bool may_have_shared = false;
};

struct ShareBeginAnswer {
    std::uint8_t version = 0;
    handoff::WireKey key;
    ExportDocument document;
    std::uint64_t deadline_monotonic_nanoseconds = 0;
};

struct SharePrepareAnswer {
    std::uint8_t version = 0;
    handoff::WireKey key;
    std::optional<ExportDocument> document;
    SharePhase phase = SharePhase::reserved;
    std::optional<std::string> ticket;
    std::optional<ExportMetadata> metadata;
    bool may_have_shared = false;
};

struct SharePresentAnswer {
    std::uint8_t version = 0;
    handoff::WireKey key;
    bool accepted = false;
    bool may_have_shared = false;
};

// "family" must be "share"; a missing, unknown or repeated member, an unknown phase
// name or a key that is no WireKey refuses the record.
std::optional<ShareWireStatus> read_share_wire_status(simdjson::dom::element value);
std::optional<ShareBeginAnswer> read_share_begin_answer(simdjson::dom::element value);
// "document", "ticket" and "metadata" may be null or absent.
std::optional<SharePrepareAnswer> read_share_prepare_answer(simdjson::dom::element value);
std::optional<SharePresentAnswer> read_share_present_answer(simdjson::dom::element value);

} // namespace core::exporting
