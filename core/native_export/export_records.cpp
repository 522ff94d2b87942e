#include "core/native_export/export_records.hpp"

#include "core/broker_kit/document_limits.hpp"
#include "core/broker_kit/text_list.hpp"

#include <array>
#include <utility>

namespace core::exporting {

namespace {

using handoff::Presence;
using handoff::WireRecord;

constexpr std::array<std::string_view, 2> kind_names { "pdf", "csv" };
constexpr std::array<std::array<std::string_view, 3>, 2> title_names { {
    { "document", "feedback", "resource" },
    { "roster", "results", "report" },
} };
constexpr std::array<std::array<std::string_view, 3>, 2> file_names { {
    { "Quillarium-document.pdf", "Quillarium-feedback.pdf", "Quillarium-resource.pdf" },
    { "Quillarium-roster.csv", "Quillarium-results.csv", "Quillarium-report.csv" },
} };

constexpr std::array<std::string_view, 11> export_phase_names { "reserved", "preparing", "prepared", "presenting",
    "systemReportedExported", "systemReportedCancelled", "descriptorVerified", "cancelled", "expired", "failed",
    "unknown" };
constexpr std::array<std::string_view, 8> share_phase_names { "reserved", "preparing", "prepared", "claimed",
    "cancelled", "expired", "failed", "unknown" };

std::optional<DocumentKind> read_kind(std::string_view name)
{
    for (std::size_t i = 0; i < kind_names.size(); ++i)
        if (kind_names[i] == name)
            return static_cast<DocumentKind>(i);
    return std::nullopt;
}

std::size_t index_of(DocumentKind kind) { return static_cast<std::size_t>(kind); }

// The member "kind" of a tagged record, read before the record's own keys are known.
std::optional<DocumentKind> tagged_kind(simdjson::dom::element value)
{
    simdjson::dom::object object;
    if (value.get_object().get(object))
        return std::nullopt;
    std::optional<DocumentKind> kind;
    for (auto field : object) {
        if (field.key != "kind")
            continue;
        std::string_view name;
        if (kind || field.value.get_string().get(name))
            return std::nullopt; // repeated, or not a text
        kind = read_kind(name);
        if (!kind)
            return std::nullopt;
    }
    return kind;
}

template <class T>
std::optional<T> value_of(handoff::WireResult<T> result)
{
    return result ? std::optional<T>(std::move(*result)) : std::nullopt;
}

// "version", "family" and "key" of a share wire record.
struct ShareHead {
    std::uint8_t version = 0;
    handoff::WireKey key;
};

std::optional<ShareHead> read_share_head(WireRecord const& record)
{
    auto version = record.unsigned_byte("version");
    auto family = record.element("family");
    auto wire_key = handoff::read_wire_key_member(record, "key");
    if (!version || !family || !wire_key || !is_share_family(*family))
        return std::nullopt;
    return ShareHead { *version, *wire_key };
}

std::optional<SharePhase> phase_member(WireRecord const& record)
{
    auto name = record.string("phase");
    return name ? read_share_phase(*name) : std::nullopt;
}

// A member that is absent or null reads as none; one that is present must read.
template <class T, class Read>
std::optional<std::optional<T>> optional_member(WireRecord const& record, std::string_view key, Read read)
{
    auto element = record.has(key) ? value_of(record.element(key)) : std::nullopt;
    if (!element || element->is_null())
        return std::optional<T> {};
    auto value = read(*element);
    if (!value)
        return std::nullopt;
    return std::optional<T>(std::move(*value));
}

} // namespace

std::string_view document_kind_name(DocumentKind kind) { return kind_names[index_of(kind)]; }
std::string_view document_title_name(ExportDocument document) { return title_names[index_of(document.kind)][document.title]; }
std::string_view default_file_name(ExportDocument document) { return file_names[index_of(document.kind)][document.title]; }

std::optional<ExportDocument> read_export_document(simdjson::dom::element value)
{
    auto record = WireRecord::open(value, { { "kind" }, { "title" } });
    if (!record)
        return std::nullopt;
    auto kind_name = record->string("kind");
    auto title_name = record->string("title");
    if (!kind_name || !title_name)
        return std::nullopt;
    auto kind = read_kind(*kind_name);
    if (!kind)
        return std::nullopt;
    auto const& titles = title_names[index_of(*kind)];
    for (std::size_t i = 0; i < titles.size(); ++i)
        if (titles[i] == *title_name)
            return ExportDocument { *kind, static_cast<std::uint8_t>(i) };
    return std::nullopt;
}

nlohmann::ordered_json encode_export_document(ExportDocument document)
{
    return { { "kind", document_kind_name(document.kind) }, { "title", document_title_name(document) } };
}

std::optional<ExportMetadata> read_export_metadata(simdjson::dom::element value)
{
    auto kind = tagged_kind(value);
    if (!kind)
        return std::nullopt;
    auto const pdf = *kind == DocumentKind::pdf;
    auto record = pdf ? WireRecord::open(value, { { "kind" }, { "name" }, { "byteLength" }, { "sha256" }, { "pageCount" } })
                      : WireRecord::open(value, { { "kind" }, { "name" }, { "byteLength" }, { "sha256" } });
    if (!record)
        return std::nullopt;
    auto name = record->string("name");
    auto byte_length = record->unsigned_integer("byteLength");
    auto sha256 = record->string("sha256");
    if (!name || !byte_length || !sha256)
        return std::nullopt;
    ExportMetadata metadata { *kind, std::string(*name), *byte_length, std::string(*sha256), std::nullopt };
    if (pdf) {
        auto page_count = record->unsigned_integer("pageCount");
        if (!page_count)
            return std::nullopt;
        metadata.page_count = *page_count;
    }
    return metadata;
}

nlohmann::ordered_json encode_export_metadata(ExportMetadata const& metadata)
{
    nlohmann::ordered_json json { { "kind", document_kind_name(metadata.kind) }, { "name", metadata.name },
        { "byteLength", metadata.byte_length }, { "sha256", metadata.sha256 } };
    if (metadata.kind == DocumentKind::pdf)
        json["pageCount"] = metadata.page_count.value_or(0);
    return json;
}

std::string_view export_phase_name(ExportPhase phase)
{
    auto const index = static_cast<std::size_t>(phase);
    return index < export_phase_names.size() ? export_phase_names[index] : export_phase_names[0];
}

std::string_view share_phase_name(SharePhase phase)
{
    auto const index = static_cast<std::size_t>(phase);
    return index < share_phase_names.size() ? share_phase_names[index] : share_phase_names[0];
}

std::optional<SharePhase> read_share_phase(std::string_view name)
{
    for (std::size_t i = 0; i < share_phase_names.size(); ++i)
        if (share_phase_names[i] == name)
            return static_cast<SharePhase>(i);
    return std::nullopt;
}

std::optional<SharePhase> share_phase_of(ExportPhase phase)
{
    auto const value = static_cast<std::uint8_t>(phase);
    if (value <= 3)
        return static_cast<SharePhase>(value);
    if (value >= 7 && value <= 10)
        return static_cast<SharePhase>(value - 3);
    return std::nullopt;
}

ExportPhase export_phase_of(SharePhase phase)
{
    auto const value = static_cast<std::uint8_t>(phase);
    return static_cast<ExportPhase>(value <= 3 ? value : value + 3);
}

namespace {

template <class Phase>
std::string encode_operation_receipt(nlohmann::ordered_json json, OperationReceipt<Phase> const& receipt,
    std::string_view phase_name, std::string_view may_have_key)
{
    json["operationId"] = mobile_wait::canonical_text(receipt.key.operation_id);
    json["generation"] = mobile_wait::canonical_text(receipt.key.generation);
    json["document"] = receipt.document ? encode_export_document(*receipt.document) : nullptr;
    json["phase"] = phase_name;
    json["ticket"] = receipt.ticket ? nlohmann::ordered_json(*receipt.ticket) : nullptr;
    json["metadata"] = receipt.metadata ? encode_export_metadata(*receipt.metadata) : nullptr;
    json[may_have_key] = receipt.may_have;
    json["remainingMs"] = receipt.remaining_ms;
    return json.dump();
}

} // namespace

std::string encode_status_receipt(ExportStatusReceipt const& receipt)
{
    return encode_operation_receipt({ { "version", 2 } }, receipt, export_phase_name(receipt.phase), "mayHaveExported");
}

std::string encode_share_status_receipt(ShareStatusReceipt const& receipt)
{
    return encode_operation_receipt({ { "version", 1 }, { "family", share_family_name } }, receipt,
        share_phase_name(receipt.phase), "mayHaveShared");
}

namespace {

nlohmann::ordered_json begin_receipt_body(ExportBeginReceipt const& receipt)
{
    return { { "operationId", mobile_wait::canonical_text(receipt.key.operation_id) },
        { "generation", mobile_wait::canonical_text(receipt.key.generation) }, { "document", encode_export_document(receipt.document) },
        { "remainingMs", receipt.remaining_ms } };
}

} // namespace

std::string encode_begin_receipt(ExportBeginReceipt const& receipt)
{
    nlohmann::ordered_json json { { "version", 2 } };
    json.update(begin_receipt_body(receipt));
    return json.dump();
}

std::string encode_share_begin_receipt(ExportBeginReceipt const& receipt)
{
    nlohmann::ordered_json json { { "version", 1 }, { "family", share_family_name } };
    json.update(begin_receipt_body(receipt));
    return json.dump();
}

std::string encode_export_capabilities(ExportCapabilities const& capabilities)
{
    constexpr std::array<std::string_view, 2> both { "pdf", "csv" };
    auto const formats = capabilities.csv_only ? std::span(both).subspan(1) : std::span(both);
    nlohmann::ordered_json json { { "version", 2 }, { "platform", broker_kit::platform_word }, { "implemented", false },
        { "supported", capabilities.supported }, { "hardwareValidated", capabilities.hardware_validated },
        { "formats", broker_kit::encode_text_list(formats) }, { "maxBytes", broker_kit::max_document_bytes }, { "ttlMs", export_ttl_ms } };
    return json.dump();
}

bool is_share_family(simdjson::dom::element value)
{
    std::string_view text;
    if (!value.get_string().get(text))
        return text == share_family_name;
    auto record = WireRecord::open(value, { { share_family_name } });
    return record && value_of(record->element(share_family_name)).transform([](auto e) { return e.is_null(); }).value_or(false);
}

namespace {

// The version, family and id that every share request carries.
struct RequestHead {
    std::uint8_t version = 0;
    std::string operation_id;
};

std::optional<RequestHead> read_request_head(WireRecord const& record)
{
    auto version = record.unsigned_byte("version");
    auto family = record.element("family");
    auto id = record.string("operationId");
    if (!version || !family || !id || !is_share_family(*family))
        return std::nullopt;
    return RequestHead { *version, std::string(*id) };
}

} // namespace

std::optional<ShareBeginRequest> read_share_begin_request(simdjson::dom::element value)
{
    auto record = WireRecord::open(value, { { "version" }, { "family" }, { "operationId" }, { "document" } });
    if (!record)
        return std::nullopt;
    auto head = read_request_head(*record);
    auto document = value_of(record->element("document")).and_then(read_export_document);
    if (!head || !document)
        return std::nullopt;
    return ShareBeginRequest { head->version, std::move(head->operation_id), *document };
}

std::optional<ShareKeyRequest> read_share_key_request(simdjson::dom::element value)
{
    auto record = WireRecord::open(value, { { "version" }, { "family" }, { "operationId" }, { "generation" } });
    if (!record)
        return std::nullopt;
    auto head = read_request_head(*record);
    auto generation = record->string("generation");
    if (!head || !generation)
        return std::nullopt;
    return ShareKeyRequest { head->version, std::move(head->operation_id), std::string(*generation) };
}

std::optional<SharePresentRequest> read_share_present_request(simdjson::dom::element value)
{
    auto record
        = WireRecord::open(value, { { "version" }, { "family" }, { "operationId" }, { "generation" }, { "ticket" } });
    if (!record)
        return std::nullopt;
    auto head = read_request_head(*record);
    auto generation = record->string("generation");
    auto ticket = record->string("ticket");
    if (!head || !generation || !ticket)
        return std::nullopt;
    return SharePresentRequest { head->version, std::move(head->operation_id), std::string(*generation),
        std::string(*ticket) };
}

std::optional<ShareWireStatus> read_share_wire_status(simdjson::dom::element value)
{
    auto record = WireRecord::open(value, { { "version" }, { "family" }, { "key" }, { "phase" }, { "mayHaveShared" } });
    if (!record)
        return std::nullopt;
    auto head = read_share_head(*record);
    auto phase = phase_member(*record);
    auto may_have = record->boolean("mayHaveShared");
    if (!head || !phase || !may_have)
        return std::nullopt;
    return ShareWireStatus { head->version, head->key, *phase, *may_have };
}

std::optional<ShareBeginAnswer> read_share_begin_answer(simdjson::dom::element value)
{
    auto record = WireRecord::open(value,
        { { "version" }, { "family" }, { "key" }, { "document" }, { "deadlineMonotonicNanoseconds" } });
    if (!record)
        return std::nullopt;
    auto head = read_share_head(*record);
    auto document = value_of(record->element("document")).and_then(read_export_document);
    auto deadline = record->unsigned_integer("deadlineMonotonicNanoseconds");
    if (!head || !document || !deadline)
        return std::nullopt;
    return ShareBeginAnswer { head->version, head->key, *document, *deadline };
}

std::optional<SharePrepareAnswer> read_share_prepare_answer(simdjson::dom::element value)
{
    auto record = WireRecord::open(value,
        { { "version" }, { "family" }, { "key" }, { "document", Presence::optional }, { "phase" },
            { "ticket", Presence::optional }, { "metadata", Presence::optional }, { "mayHaveShared" } });
    if (!record)
        return std::nullopt;
    auto head = read_share_head(*record);
    auto phase = phase_member(*record);
    auto may_have = record->boolean("mayHaveShared");
    auto document = optional_member<ExportDocument>(*record, "document", read_export_document);
    auto metadata = optional_member<ExportMetadata>(*record, "metadata", read_export_metadata);
    auto ticket = optional_member<std::string>(*record, "ticket", [](simdjson::dom::element e) {
        std::string_view text;
        return e.get_string().get(text) ? std::nullopt : std::optional<std::string>(text);
    });
    if (!head || !phase || !may_have || !document || !metadata || !ticket)
        return std::nullopt;
    return SharePrepareAnswer { head->version, head->key, *document, *phase, std::move(*ticket), std::move(*metadata),
        *may_have };
}

std::optional<SharePresentAnswer> read_share_present_answer(simdjson::dom::element value)
{
    auto record
        = WireRecord::open(value, { { "version" }, { "family" }, { "key" }, { "accepted" }, { "mayHaveShared" } });
    if (!record)
        return std::nullopt;
    auto head = read_share_head(*record);
    auto accepted = record->boolean("accepted");
    auto may_have = record->boolean("mayHaveShared");
    if (!head || !accepted || !may_have)
        return std::nullopt;
    return SharePresentAnswer { head->version, head->key, *accepted, *may_have };
}

} // namespace core::exporting
