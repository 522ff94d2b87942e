/*
 * Translates between the print host's JSON answers and typed records, and writes the receipts and
 * capabilities the commands send back. The record readers share one path: read_json parses the
 * text, WireRecord opens the root against a list of keys, each field is read, and one unreadable
 * field makes the whole record none. Two looser readers walk the root object themselves, so they
 * still get something out of an answer that its record reader refuses. Values are checked for form
 * here; the limits on metadata are a separate call.
 */
#include "core/native_print_ios/print_wire.hpp"

#include "core/broker_kit/document_limits.hpp"
#include "core/handoff/wire_record.hpp"
#include "core/native_print_ios/print_ids.hpp"

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <algorithm>
#include <array>

namespace core::print_ios {

namespace {

using simdjson::dom::element;

// Indexed by PrintPhase in both directions, so the order must stay that of the enum: "presenting"
// stands at index 3, the value of PrintPhase::presenting.
constexpr std::array<std::string_view, 10> phase_names { "reserved", "preparing", "prepared", "presenting",
    "systemReportedCompleted", "systemReportedCancelled", "cancelled", "expired", "failed", "unknown" };

using handoff::Presence;
using handoff::WireRecord;

std::optional<mobile_wait::Uuid> read_key_id(WireRecord const& key, std::string_view name)
{
    auto text = key.string(name);
    if (!text)
        return std::nullopt;
    // The refusal's code and message are dropped here; to the readers a malformed id is just one
    // more field that could not be read.
    auto id = parse_print_operation_id(*text);
    return id ? std::optional<mobile_wait::Uuid>(*id) : std::nullopt;
}

// Takes the result of opening the key object, not the object itself, so that a key that failed to
// open passes through as none and both callers share the check of the two ids.
std::optional<handoff::WireKey> read_key(handoff::WireResult<WireRecord> const& key)
{
    if (!key)
        return std::nullopt;
    auto operation_id = read_key_id(*key, "operationID");
    auto generation = read_key_id(*key, "generation");
    if (!operation_id || !generation)
        return std::nullopt;
    return handoff::WireKey { *operation_id, *generation };
}

std::optional<handoff::WireKey> read_key(WireRecord const& record)
{
    return read_key(record.record("key", { { "operationID" }, { "generation" } }));
}

std::optional<PrintPhase> read_phase(WireRecord const& record)
{
    auto text = record.string("phase");
    return text ? read_print_phase(*text) : std::nullopt;
}

// Checks presence and type only. A byte length of 0 or a digest of the wrong length is still
// returned, and metadata_within_limits is what turns it down.
std::optional<PrintMetadata> read_metadata(WireRecord const& metadata)
{
    auto byte_length = metadata.unsigned_integer("byteLength");
    auto sha256 = metadata.string("sha256");
    auto page_count = metadata.unsigned_integer("pageCount");
    if (!byte_length || !sha256 || !page_count)
        return std::nullopt;
    return PrintMetadata { *byte_length, std::string(*sha256), *page_count };
}

// The backing array lives as long as the list, for the whole program.
handoff::RecordKeys const metadata_keys { { "byteLength" }, { "sha256" }, { "pageCount" } };

// Parses one host answer and hands its root to `read`; none for text that is no JSON.
template <class Read>
auto read_json(std::string_view json, Read read) -> decltype(read(element {}))
{
    // The parser owns the parsed tree, and root points into it. Whatever `read` returns must
    // therefore be a copy, which is why the readers build std::string from the views they are
    // given.
    simdjson::dom::parser parser;
    element root;
    if (parser.parse(json.data(), json.size()).get(root) != simdjson::SUCCESS)
        return std::nullopt;
    return read(root);
}

nlohmann::ordered_json metadata_json(std::optional<PrintMetadata> const& metadata)
{
    // Missing metadata becomes an explicit null, so the receipt keeps its "metadata" key.
    if (!metadata)
        return nullptr;
    nlohmann::ordered_json record;
    record["byteLength"] = metadata->byte_length;
    record["sha256"] = metadata->sha256;
    record["pageCount"] = metadata->page_count;
    return record;
}

std::string dump(nlohmann::ordered_json const& record)
{
    // Compact output with non-ASCII text left as it is. The replace handler matters: by default
    // dump throws on invalid UTF-8, whereas here the bad bytes become U+FFFD and the receipt is
    // still written.
    return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace

// The phase must be one of the ten enumerators, since the index is used unchecked.
std::string_view print_phase_name(PrintPhase phase) { return phase_names[static_cast<std::size_t>(phase)]; }

std::optional<PrintPhase> read_print_phase(std::string_view name)
{
    auto const found = std::ranges::find(phase_names, name);
    if (found == phase_names.end())
        return std::nullopt;
    // The position in the table is the enum value: "prepared" is found at 2 and becomes
    // PrintPhase::prepared.
    return static_cast<PrintPhase>(found - phase_names.begin());
}

bool is_sha256_hex(std::string_view text)
{
    // Upper-case digits are refused, so equal digests are also equal as text and can be compared
    // as plain strings.
    return text.size() == 64
        && std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool metadata_within_limits(PrintMetadata const& metadata)
{
    return metadata.byte_length >= 1 && metadata.byte_length <= broker_kit::max_document_bytes && metadata.page_count >= 1
        && metadata.page_count <= print_limits::max_pages && is_sha256_hex(metadata.sha256);
}

std::optional<Reservation> read_reservation(std::string_view json)
{
    return read_json(json, [](element root) -> std::optional<Reservation> {
        auto record = WireRecord::open(root, { { "version" }, { "key" }, { "deadlineMonotonicNanoseconds" } });
        if (!record)
            return std::nullopt;
        // The version is only read as a byte and handed on; no value is turned down here, unlike
        // in read_print_key.
        auto version = record->unsigned_byte("version");
        auto key = read_key(*record);
        // Stays text: whether it holds decimal digits is not checked at this point.
        auto deadline = record->string("deadlineMonotonicNanoseconds");
        if (!version || !key || !deadline)
            return std::nullopt;
        return Reservation { *version, *key, std::string(*deadline) };
    });
}

std::optional<WireStatus> read_wire_status(std::string_view json)
{
    return read_json(json, [](element root) -> std::optional<WireStatus> {
        auto record = WireRecord::open(root, { { "version" }, { "key" }, { "phase" } });
        if (!record)
            return std::nullopt;
        auto version = record->unsigned_byte("version");
        auto key = read_key(*record);
        auto phase = read_phase(*record);
        if (!version || !key || !phase)
            return std::nullopt;
        return WireStatus { *version, *key, *phase };
    });
}

std::optional<Preparation> read_preparation(std::string_view json)
{
    return read_json(json, [](element root) -> std::optional<Preparation> {
        auto record = WireRecord::open(root,
            { { "version" }, { "key" }, { "phase" }, { "ticket", Presence::optional }, { "metadata", Presence::optional },
                { "mayHaveSubmitted" } });
        if (!record)
            return std::nullopt;
        auto version = record->unsigned_byte("version");
        auto key = read_key(*record);
        auto phase = read_phase(*record);
        // Two levels of result: an empty outer one fails the whole record below, while an empty
        // inner one only means that there is no ticket. The metadata on the next line works the
        // same way.
        auto ticket = record->nullable_string("ticket");
        auto metadata = record->nullable_record("metadata", metadata_keys);
        auto flag = record->boolean("mayHaveSubmitted");
        if (!version || !key || !phase || !ticket || !metadata || !flag)
            return std::nullopt;
        Preparation out { *version, *key, *phase, {}, {}, *flag };
        if (*ticket)
            out.ticket.emplace(**ticket);
        if (*metadata) {
            out.metadata = read_metadata(**metadata);
            // Metadata that is there but unreadable refuses the preparation; it must not pass for
            // a preparation without metadata.
            if (!out.metadata)
                return std::nullopt;
        }
        return out;
    });
}

std::optional<Presentation> read_presentation(std::string_view json)
{
    return read_json(json, [](element root) -> std::optional<Presentation> {
        auto record = WireRecord::open(root, { { "version" }, { "key" }, { "accepted" } });
        if (!record)
            return std::nullopt;
        auto version = record->unsigned_byte("version");
        auto key = read_key(*record);
        auto accepted = record->boolean("accepted");
        if (!version || !key || !accepted)
            return std::nullopt;
        return Presentation { *version, *key, *accepted };
    });
}

std::optional<PrintMetadata> read_print_metadata(std::string_view json)
{
    return read_json(json, [](element root) -> std::optional<PrintMetadata> {
        auto record = WireRecord::open(root, metadata_keys);
        return record ? read_metadata(*record) : std::nullopt;
    });
}

std::optional<handoff::WireKey> read_print_key(std::string_view json)
{
    return read_json(json, [](element root) -> std::optional<handoff::WireKey> {
        // Walks the members by hand because WireRecord::open takes a fixed list of keys, while
        // this has to work on answers of different shapes. Members other than the two wanted are
        // skipped.
        simdjson::dom::object object;
        if (root.get_object().get(object) != simdjson::SUCCESS)
            return std::nullopt;
        std::optional<element> version;
        std::optional<element> key;
        for (auto [name, member] : object) {
            auto* slot = name == "version" ? &version : name == "key" ? &key : nullptr;
            if (!slot)
                continue;
            if (*slot)
                return std::nullopt; // a repeated key makes the answer's key unreadable
            *slot = member;
        }
        // A version that cannot be read counts as 0 and so fails the comparison with 1.
        if (!version || !key || handoff::wire_unsigned(*version, 1, 1).value_or(0) != 1)
            return std::nullopt;
        // The key object itself is opened strictly again, with exactly its two members.
        return read_key(WireRecord::open(*key, { { "operationID" }, { "generation" } }));
    });
}

// Leans towards true, unlike the strict readers: {"mayHaveSubmitted": false, "mayHaveSubmitted":
// true} gives true here, and unknown or malformed neighbours do not matter.
bool reads_may_have_submitted(std::string_view json)
{
    auto found = read_json(json, [](element root) -> std::optional<bool> {
        simdjson::dom::object object;
        if (root.get_object().get(object) != simdjson::SUCCESS)
            return std::nullopt;
        // Any true counts: a report that a job may exist is never ignored.
        for (auto [name, member] : object)
            if (name == "mayHaveSubmitted" && handoff::wire_boolean(member).value_or(false))
                return true;
        return std::nullopt;
    });
    // False also covers text that is no JSON, a root that is no object and a flag of another type,
    // so it does not prove that nothing was submitted.
    return found.value_or(false);
}

std::string write_begin_receipt(BeginReceipt const& receipt)
{
    nlohmann::ordered_json record;
    record["version"] = 1;
    // Spelled "operationId" towards the page but "operationID" in the host's records; the two
    // spellings are not interchangeable.
    record["operationId"] = mobile_wait::canonical_text(receipt.key.operation_id);
    record["generation"] = mobile_wait::canonical_text(receipt.key.generation);
    record["remainingMs"] = receipt.remaining_ms;
    return dump(record);
}

std::string write_status_receipt(StatusReceipt const& receipt)
{
    nlohmann::ordered_json record;
    record["version"] = 1;
    record["operationId"] = mobile_wait::canonical_text(receipt.key.operation_id);
    record["generation"] = mobile_wait::canonical_text(receipt.key.generation);
    record["phase"] = print_phase_name(receipt.phase);
    // Both branches are wrapped as JSON values because the conditional needs one common type; an
    // absent ticket is written as null.
    record["ticket"] = receipt.ticket ? nlohmann::ordered_json(*receipt.ticket) : nlohmann::ordered_json(nullptr);
    record["metadata"] = metadata_json(receipt.metadata);
    record["mayHaveSubmitted"] = receipt.may_have_submitted;
    record["remainingMs"] = receipt.remaining_ms;
    return dump(record);
}

std::string write_print_capabilities(PrintHandoffCapabilities const& capabilities)
{
    nlohmann::ordered_json record;
    record["version"] = 1;
    record["platform"] = broker_kit::platform_word;
    record["implemented"] = capabilities.implemented;
    record["supported"] = capabilities.supported;
    record["hardwareValidated"] = false;
    // Left out altogether when unset, where the status receipt would write null; the page can tell
    // "not stated" from false.
    if (capabilities.teacher_beta_enabled)
        record["teacherBetaEnabled"] = *capabilities.teacher_beta_enabled;
    record["formats"] = nlohmann::ordered_json::array({ "pdf" });
    record["maxBytes"] = broker_kit::max_document_bytes;
    record["maxPages"] = print_limits::max_pages;
    record["ttlMs"] = 180000;
    return dump(record);
}

} // namespace core::print_ios
