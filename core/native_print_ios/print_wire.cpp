#include "core/native_print_ios/print_wire.hpp"

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <algorithm>
#include <array>

namespace core {

namespace {

using simdjson::dom::element;

constexpr std::array<std::string_view, 10> phase_names { "reserved", "preparing", "prepared", "presenting",
    "systemReportedCompleted", "systemReportedCancelled", "cancelled", "expired", "failed", "unknown" };

// The members of an object, each named key at most once and no other key. Answers
// the value of each name (absent when not given), or none for a refused object.
template <std::size_t N>
std::optional<std::array<std::optional<element>, N>> exact_members(element value, std::array<std::string_view, N> const& names)
{
    simdjson::dom::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS)
        return std::nullopt;
    std::array<std::optional<element>, N> members {};
    for (auto [key, member] : object) {
        auto const found = std::ranges::find(names, key);
        if (found == names.end())
            return std::nullopt;
        auto& slot = members[static_cast<std::size_t>(found - names.begin())];
        if (slot)
            return std::nullopt;
        slot = member;
    }
    return members;
}

// As exact_members, and every name must be present.
template <std::size_t N>
std::optional<std::array<element, N>> required_members(element value, std::array<std::string_view, N> const& names)
{
    auto members = exact_members(value, names);
    if (!members || !std::ranges::all_of(*members, [](auto const& m) { return m.has_value(); }))
        return std::nullopt;
    std::array<element, N> out {};
    std::ranges::transform(*members, out.begin(), [](auto const& m) { return *m; });
    return out;
}

// An integer, never a fraction or a negative number.
std::optional<std::uint64_t> read_unsigned(element value)
{
    if (!value.is_int64() && !value.is_uint64())
        return std::nullopt;
    std::uint64_t out = 0;
    if (value.get_uint64().get(out) != simdjson::SUCCESS)
        return std::nullopt;
    return out;
}

std::optional<std::uint8_t> read_version(element value)
{
    auto number = read_unsigned(value);
    if (!number || *number > 255)
        return std::nullopt;
    return static_cast<std::uint8_t>(*number);
}

std::optional<std::string_view> read_text(element value)
{
    std::string_view out;
    if (value.get_string().get(out) != simdjson::SUCCESS)
        return std::nullopt;
    return out;
}

std::optional<bool> read_bool(element value)
{
    bool out = false;
    if (value.get_bool().get(out) != simdjson::SUCCESS)
        return std::nullopt;
    return out;
}

std::optional<Uuid> read_key_id(element value)
{
    auto text = read_text(value);
    if (!text)
        return std::nullopt;
    auto id = parse_print_operation_id(*text);
    return id ? std::optional<Uuid>(*id) : std::nullopt;
}

std::optional<WireKey> read_key(element value)
{
    auto members = required_members(value, std::array<std::string_view, 2> { "operationID", "generation" });
    if (!members)
        return std::nullopt;
    auto operation_id = read_key_id((*members)[0]);
    auto generation = read_key_id((*members)[1]);
    if (!operation_id || !generation)
        return std::nullopt;
    return WireKey { *operation_id, *generation };
}

std::optional<PrintPhase> read_phase(element value)
{
    auto text = read_text(value);
    return text ? read_print_phase(*text) : std::nullopt;
}

std::optional<PrintMetadata> read_metadata(element value)
{
    auto members = required_members(value, std::array<std::string_view, 3> { "byteLength", "sha256", "pageCount" });
    if (!members)
        return std::nullopt;
    auto byte_length = read_unsigned((*members)[0]);
    auto sha256 = read_text((*members)[1]);
    auto page_count = read_unsigned((*members)[2]);
    if (!byte_length || !sha256 || !page_count)
        return std::nullopt;
    return PrintMetadata { *byte_length, std::string(*sha256), *page_count };
}

// Parses one host answer and hands its root to `read`; none for text that is no JSON.
template <class Read>
auto read_json(std::string_view json, Read read) -> decltype(read(element {}))
{
    simdjson::dom::parser parser;
    element root;
    if (parser.parse(json.data(), json.size()).get(root) != simdjson::SUCCESS)
        return std::nullopt;
    return read(root);
}

nlohmann::ordered_json metadata_json(std::optional<PrintMetadata> const& metadata)
{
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
    return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace

std::string_view print_phase_name(PrintPhase phase) { return phase_names[static_cast<std::size_t>(phase)]; }

std::optional<PrintPhase> read_print_phase(std::string_view name)
{
    auto const found = std::ranges::find(phase_names, name);
    if (found == phase_names.end())
        return std::nullopt;
    return static_cast<PrintPhase>(found - phase_names.begin());
}

bool is_sha256_hex(std::string_view text)
{
    return text.size() == 64
        && std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool metadata_within_limits(PrintMetadata const& metadata)
{
    return metadata.byte_length >= 1 && metadata.byte_length <= print_limits::max_bytes && metadata.page_count >= 1
        && metadata.page_count <= print_limits::max_pages && is_sha256_hex(metadata.sha256);
}

std::optional<Reservation> read_reservation(std::string_view json)
{
    return read_json(json, [](element root) -> std::optional<Reservation> {
        auto members = required_members(root, std::array<std::string_view, 3> { "version", "key", "deadlineMonotonicNanoseconds" });
        if (!members)
            return std::nullopt;
        auto version = read_version((*members)[0]);
        auto key = read_key((*members)[1]);
        auto deadline = read_text((*members)[2]);
        if (!version || !key || !deadline)
            return std::nullopt;
        return Reservation { *version, *key, std::string(*deadline) };
    });
}

std::optional<WireStatus> read_wire_status(std::string_view json)
{
    return read_json(json, [](element root) -> std::optional<WireStatus> {
        auto members = required_members(root, std::array<std::string_view, 3> { "version", "key", "phase" });
        if (!members)
            return std::nullopt;
        auto version = read_version((*members)[0]);
        auto key = read_key((*members)[1]);
        auto phase = read_phase((*members)[2]);
        if (!version || !key || !phase)
            return std::nullopt;
        return WireStatus { *version, *key, *phase };
    });
}

std::optional<Preparation> read_preparation(std::string_view json)
{
    return read_json(json, [](element root) -> std::optional<Preparation> {
        auto members = exact_members(root,
            std::array<std::string_view, 6> { "version", "key", "phase", "ticket", "metadata", "mayHaveSubmitted" });
        if (!members)
            return std::nullopt;
        auto& [version_value, key_value, phase_value, ticket_value, metadata_value, flag_value] = *members;
        if (!version_value || !key_value || !phase_value || !flag_value)
            return std::nullopt;
        Preparation record;
        auto version = read_version(*version_value);
        auto key = read_key(*key_value);
        auto phase = read_phase(*phase_value);
        auto flag = read_bool(*flag_value);
        if (!version || !key || !phase || !flag)
            return std::nullopt;
        record.version = *version;
        record.key = *key;
        record.phase = *phase;
        record.may_have_submitted = *flag;
        if (ticket_value && !ticket_value->is_null()) {
            auto ticket = read_text(*ticket_value);
            if (!ticket)
                return std::nullopt;
            record.ticket.emplace(*ticket);
        }
        if (metadata_value && !metadata_value->is_null()) {
            auto metadata = read_metadata(*metadata_value);
            if (!metadata)
                return std::nullopt;
            record.metadata = std::move(*metadata);
        }
        return record;
    });
}

std::optional<Presentation> read_presentation(std::string_view json)
{
    return read_json(json, [](element root) -> std::optional<Presentation> {
        auto members = required_members(root, std::array<std::string_view, 3> { "version", "key", "accepted" });
        if (!members)
            return std::nullopt;
        auto version = read_version((*members)[0]);
        auto key = read_key((*members)[1]);
        auto accepted = read_bool((*members)[2]);
        if (!version || !key || !accepted)
            return std::nullopt;
        return Presentation { *version, *key, *accepted };
    });
}

std::optional<PrintMetadata> read_print_metadata(std::string_view json) { return read_json(json, read_metadata); }

std::optional<WireKey> read_print_key(std::string_view json)
{
    return read_json(json, [](element root) -> std::optional<WireKey> {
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
        if (!version || !key || read_unsigned(*version) != std::optional<std::uint64_t>(1))
            return std::nullopt;
        return read_key(*key);
    });
}

bool reads_may_have_submitted(std::string_view json)
{
    auto found = read_json(json, [](element root) -> std::optional<bool> {
        simdjson::dom::object object;
        if (root.get_object().get(object) != simdjson::SUCCESS)
            return std::nullopt;
        // Any true counts: a report that a job may exist is never ignored.
        for (auto [name, member] : object)
            if (name == "mayHaveSubmitted" && read_bool(member) == std::optional<bool>(true))
                return true;
        return std::nullopt;
    });
    return found.value_or(false);
}

std::string write_begin_receipt(BeginReceipt const& receipt)
{
    nlohmann::ordered_json record;
    record["version"] = 1;
    record["operationId"] = canonical_text(receipt.key.operation_id);
    record["generation"] = canonical_text(receipt.key.generation);
    record["remainingMs"] = receipt.remaining_ms;
    return dump(record);
}

std::string write_status_receipt(StatusReceipt const& receipt)
{
    nlohmann::ordered_json record;
    record["version"] = 1;
    record["operationId"] = canonical_text(receipt.key.operation_id);
    record["generation"] = canonical_text(receipt.key.generation);
    record["phase"] = print_phase_name(receipt.phase);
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
    record["platform"] = "windows";
    record["implemented"] = capabilities.implemented;
    record["supported"] = capabilities.supported;
    record["hardwareValidated"] = false;
    if (capabilities.teacher_beta_enabled)
        record["teacherBetaEnabled"] = *capabilities.teacher_beta_enabled;
    record["formats"] = nlohmann::ordered_json::array({ "pdf" });
    record["maxBytes"] = print_limits::max_bytes;
    record["maxPages"] = print_limits::max_pages;
    record["ttlMs"] = 180000;
    return dump(record);
}

bool has_pdf_frame(std::span<std::uint8_t const> document)
{
    constexpr std::string_view head = "%PDF-";
    constexpr std::string_view tail = "%%EOF";
    auto const starts = [&](std::span<std::uint8_t const> bytes, std::string_view text) {
        return bytes.size() >= text.size() && std::equal(text.begin(), text.end(), bytes.begin());
    };
    if (!starts(document, head))
        return false;
    auto window = document.last(std::min<std::size_t>(document.size(), 1024));
    auto is_space = [](std::uint8_t b) { return b == '\t' || b == '\n' || b == '\f' || b == '\r' || b == ' '; };
    while (!window.empty() && is_space(window.back()))
        window = window.first(window.size() - 1);
    return window.size() >= tail.size() && starts(window.last(tail.size()), tail);
}

} // namespace core
