#pragma once

// The native party behind the system export and share sheets, and what passes
// between it and the broker. Nothing on this platform provides one and nothing
// registers one; the brokers' tests drive it through a scripted host.

#include "core/handoff/host.hpp"
#include "core/native_export/export_records.hpp"
#include "framework/command_args_in_place.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace core::exporting {

// The document's Base64 text as the page sent it, kept inside the call's payload
// so that up to 44.7 MB reach the host without a copy.
using ContentText = framework::SharedText;

// Requests, by their tag: prepare 0, status 1, present 2, cancel 3, begin 4,
// capability probe 5. Every text is canonical; the key is the recorded one.
struct ExportPrepareRequest {
    ContentText content;
    handoff::WireKey key;
};
struct ExportStatusRequest {
    handoff::WireKey key;
};
struct ExportPresentRequest {
    std::string ticket;
    handoff::WireKey key;
};
struct ExportCancelRequest {
    handoff::WireKey key;
};
struct ExportBeginRequest {
    std::string generation;
    std::string operation_id;
    std::string deadline; // the monotonic deadline in decimal digits
    ExportDocument document;
};
struct ExportProbeRequest { };

using ExportHostRequest = std::variant<ExportPrepareRequest, ExportStatusRequest, ExportPresentRequest,
    ExportCancelRequest, ExportBeginRequest, ExportProbeRequest>;

// Answers, by their form: 0 and 1 answer a begin on a PDF-and-CSV and a CSV-only
// platform, 2 a prepare, 3 and 4 a status request on the same two platforms, 5 a
// present; a probe is answered with the host's availability.
struct ExportBeginAnswer {
    handoff::WireKeyText key;
    std::string deadline;
    DocumentKind kind = DocumentKind::pdf;
    std::uint8_t title = 0;
    std::uint8_t version = 0;
};
struct ExportCsvBeginAnswer {
    handoff::WireKeyText key;
    std::string deadline_digits;
    std::uint8_t title = 0;
    std::uint8_t version = 0;
};
struct ExportPrepareAnswer {
    handoff::WireKeyText key;
    bool accepted = false;
    std::uint8_t version = 0;
};
// A PDF-and-CSV platform's status report, the one form every report is checked in.
struct ExportStatusReport {
    handoff::WireKeyText key;
    std::optional<std::string> ticket;
    std::optional<ExportMetadata> metadata;
    std::optional<ExportDocument> document;
    bool may_have_exported = false;
    std::uint8_t phase = 0; // internal numbering
    std::uint8_t version = 0;
};
// What a CSV-only platform's host reports of its CSV: the metadata names a MIME type, and
// the report names no document (its document is the operation's).
struct CsvReportMetadata {
    ExportMetadata metadata;
    std::string mime_type;
};
struct ExportCsvStatusReport {
    handoff::WireKeyText key;
    std::optional<std::string> ticket;
    std::optional<CsvReportMetadata> metadata;
    bool may_have_exported = false;
    std::uint8_t phase = 0;
    std::uint8_t version = 0;
};
struct ExportPresentAnswer {
    handoff::WireKeyText key;
    bool accepted = false;
    std::uint8_t version = 0;
};
// Status 0 unsupported, 1 and 2 busy, 3 available, 4 unavailable.
struct ExportAvailability {
    std::uint8_t status = 0;
    bool valid = false;
    bool hardware_validated = false;
};

using ExportHostReply = std::variant<ExportBeginAnswer, ExportCsvBeginAnswer, ExportPrepareAnswer, ExportStatusReport,
    ExportCsvStatusReport, ExportPresentAnswer, ExportAvailability>;

// Handed to the share host with each share request. The host invokes it before it
// acts on the request: a step changes the operation (prepared, present) or only
// checks that it is still live; a retire drain's cancel checks its own deadline.
using ShareStepCallback = std::function<std::expected<void, ExportError>()>;

// The two calls of the one host: export requests answer a typed reply, share
// requests, with their step, a JSON text that the share wire records read. Either
// may be refused with an export error of the host's own.
using ExportCalls = handoff::Host<ExportHostRequest, ExportHostReply, ExportError>;
using ShareCalls = handoff::Host<ExportHostRequest, std::string, ExportError, ShareStepCallback>;
using ExportHostAnswer = ExportCalls::Answer;
using ShareHostAnswer = ShareCalls::Answer;

// A host writes both `call_impl`s; the broker calls `call(request)` for export and
// `call(request, step)` for share.
class ExportHost : public ExportCalls, public ShareCalls {
public:
    using ExportCalls::call;
    using ShareCalls::call;
};

} // namespace core::exporting
