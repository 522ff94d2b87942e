#include "core/native_lan/android_scope_wire.hpp"

#include "core/codec/base64.hpp"
#include "core/codec/sha256.hpp"
#include "core/native_lan/lan_ids.hpp"
#include "core/native_mobile_wait.hpp"
#include "framework/ascii.hpp"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <unordered_set>

namespace core {

namespace {

using simdjson::dom::element;
using simdjson::dom::object;

constexpr std::array<std::string_view, 6> stage_words { "begin", "prepare", "revalidate", "post", "document", "cancel" };
constexpr std::array<std::string_view, 4> other_result_words { "retired", "httpRejected", "invalidResponse", "unavailable" };

constexpr std::size_t max_headers = 64;
constexpr std::size_t max_header_name_bytes = 128;
constexpr std::size_t max_header_bytes = 8192;
constexpr std::uint64_t document_limit = 12 * 1024 * 1024;
constexpr std::uint64_t content_limit = 1024 * 1024;

// Exactly these keys, each once.
bool has_exact_keys(object const& record, std::initializer_list<std::string_view> keys)
{
    std::size_t seen = 0;
    std::uint64_t mask = 0;
    for (auto field : record) {
        auto const found = std::find(keys.begin(), keys.end(), field.key);
        if (found == keys.end())
            return false;
        auto const bit = std::uint64_t { 1 } << (found - keys.begin());
        if (mask & bit)
            return false;
        mask |= bit;
        ++seen;
    }
    return seen == keys.size();
}

std::optional<object> object_of(element value)
{
    object out;
    if (value.get_object().get(out))
        return std::nullopt;
    return out;
}

std::optional<std::string_view> string_of(element value)
{
    std::string_view out;
    if (value.get_string().get(out))
        return std::nullopt;
    return out;
}

// A JSON integer, never a number with a fraction or exponent.
std::optional<std::uint64_t> unsigned_of(element value)
{
    if (value.type() != simdjson::dom::element_type::INT64 && value.type() != simdjson::dom::element_type::UINT64)
        return std::nullopt;
    std::uint64_t out = 0;
    if (value.get_uint64().get(out))
        return std::nullopt;
    return out;
}

std::optional<element> member(object const& record, std::string_view key)
{
    element out;
    if (record.at_key(key).get(out))
        return std::nullopt;
    return out;
}

bool is_expected_id(std::optional<element> value, std::string_view expected)
{
    auto text = value ? string_of(*value) : std::nullopt;
    return text && parse_v4_operation_id(*text) && *text == expected;
}

// The job flag, once "version", "key", "ticket" and "stage" are as expected.
std::optional<bool> read_scan_receipt_key(object const& record, ScopeReceiptKey const& expected)
{
    auto version = member(record, "version");
    if (!version || unsigned_of(*version) != 1u)
        return std::nullopt;
    auto key_value = member(record, "key");
    auto key = key_value ? object_of(*key_value) : std::nullopt;
    if (!key || !has_exact_keys(*key, { "operationID", "generation" })
        || !is_expected_id(member(*key, "operationID"), expected.operation_id)
        || !is_expected_id(member(*key, "generation"), expected.generation))
        return std::nullopt;
    if (!is_expected_id(member(record, "ticket"), expected.ticket))
        return std::nullopt;
    auto stage_value = member(record, "stage");
    auto stage = stage_value ? string_of(*stage_value) : std::nullopt;
    if (!stage || *stage != wire_stage_word(expected.stage))
        return std::nullopt;
    auto job_value = member(record, "jobMayHaveStarted");
    bool job = false;
    if (!job_value || job_value->get_bool().get(job))
        return std::nullopt;
    return job;
}

// 1 to 19 digits, no leading "0", within a signed 64-bit count.
std::optional<std::int64_t> read_deadline_text(std::optional<element> value)
{
    auto text = value ? string_of(*value) : std::nullopt;
    if (!text || text->empty() || text->size() > 19 || text->front() == '0')
        return std::nullopt;
    if (!std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::int64_t out = 0;
    auto const [end, error] = std::from_chars(text->data(), text->data() + text->size(), out);
    if (error != std::errc {} || end != text->data() + text->size())
        return std::nullopt;
    return out;
}

bool is_header_name(std::string_view name)
{
    return !name.empty() && name.size() <= max_header_name_bytes && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

bool is_header_value(std::string_view value)
{
    return std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

std::optional<WireHeaders> read_headers(std::optional<element> value)
{
    simdjson::dom::array entries;
    if (!value || value->get_array().get(entries) || entries.size() > max_headers)
        return std::nullopt;
    WireHeaders headers;
    std::unordered_set<std::string> names;
    std::size_t total = 0;
    for (element entry : entries) {
        simdjson::dom::array pair;
        if (entry.get_array().get(pair) || pair.size() != 2)
            return std::nullopt;
        auto name = string_of(pair.at(0).value_unsafe());
        auto text = string_of(pair.at(1).value_unsafe());
        if (!name || !text || !is_header_name(*name) || !is_header_value(*text))
            return std::nullopt;
        if (!names.insert(framework::ascii::lowered(*name)).second)
            return std::nullopt;
        total += name->size() + text->size();
        if (total > max_header_bytes)
            return std::nullopt;
        headers.emplace_back(std::string(*name), std::string(*text));
    }
    return headers;
}

bool is_lower_hex_digest(std::string_view text)
{
    return text.size() == 64
        && std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The length is checked against the declared size and the stage's limit before
// anything is decoded, so no more than the limit is ever decoded.
std::optional<std::vector<std::uint8_t>> read_content(object const& payload, std::uint64_t limit)
{
    auto length_value = member(payload, "byteLength");
    auto length = length_value ? unsigned_of(*length_value) : std::nullopt;
    auto base64_value = member(payload, "contentBase64");
    auto base64 = base64_value ? string_of(*base64_value) : std::nullopt;
    auto digest_value = member(payload, "sha256");
    auto digest = digest_value ? string_of(*digest_value) : std::nullopt;
    if (!length || *length < 1 || *length > limit || !base64 || !digest || !is_lower_hex_digest(*digest))
        return std::nullopt;
    if (base64->size() != 4 * ((*length + 2) / 3))
        return std::nullopt;
    std::vector<std::uint8_t> bytes(codec::base64_decode_capacity(base64->size()));
    auto const decoded = codec::decode_base64_strict(*base64, bytes.data());
    if (!decoded || *decoded != *length)
        return std::nullopt;
    bytes.resize(*decoded);
    if (codec::encode_base64(bytes) != *base64 || codec::sha256_hex(bytes) != *digest)
        return std::nullopt;
    return bytes;
}

std::optional<WireOutcome> read_ok_payload(element value, WireStage stage)
{
    auto payload = object_of(value);
    if (!payload)
        return std::nullopt;
    switch (stage) {
    case WireStage::Begin: {
        if (!has_exact_keys(*payload, { "deadlineElapsedRealtimeNanoseconds", "submitDeadlineElapsedRealtimeNanoseconds" }))
            return std::nullopt;
        auto deadline = read_deadline_text(member(*payload, "deadlineElapsedRealtimeNanoseconds"));
        auto submit = read_deadline_text(member(*payload, "submitDeadlineElapsedRealtimeNanoseconds"));
        if (!deadline || !submit || *submit > *deadline)
            return std::nullopt;
        return WireDeadlines { *deadline, *submit };
    }
    case WireStage::Cancel: {
        bool cancelled = false;
        if (!has_exact_keys(*payload, { "cancelled" }) || member(*payload, "cancelled")->get_bool().get(cancelled))
            return std::nullopt;
        return WireCancelled { cancelled };
    }
    case WireStage::Post: {
        if (!has_exact_keys(*payload, { "status", "headers" }) || unsigned_of(*member(*payload, "status")) != 201u)
            return std::nullopt;
        auto headers = read_headers(member(*payload, "headers"));
        if (!headers)
            return std::nullopt;
        return WirePosted { std::move(*headers) };
    }
    case WireStage::Prepare:
    case WireStage::Revalidate:
    case WireStage::Document: {
        if (!has_exact_keys(*payload, { "status", "headers", "byteLength", "sha256", "contentBase64" })
            || unsigned_of(*member(*payload, "status")) != 200u)
            return std::nullopt;
        auto headers = read_headers(member(*payload, "headers"));
        if (!headers)
            return std::nullopt;
        auto bytes = read_content(*payload, stage == WireStage::Document ? document_limit : content_limit);
        if (!bytes)
            return std::nullopt;
        return WireContent { std::move(*headers), std::move(*bytes) };
    }
    }
    return std::nullopt;
}

} // namespace

std::string_view wire_stage_word(WireStage stage) { return stage_words.at(static_cast<std::size_t>(stage)); }

std::optional<AndroidWireResult> decode_android_wire_result(std::string_view json, ScopeReceiptKey const& expected)
{
    simdjson::dom::parser parser;
    element root;
    if (parser.parse(simdjson::padded_string(json)).get(root))
        return std::nullopt;
    auto record = object_of(root);
    if (!record)
        return std::nullopt;
    auto job = read_scan_receipt_key(*record, expected);
    if (!job)
        return std::nullopt;
    if (!has_exact_keys(*record, { "version", "key", "ticket", "stage", "jobMayHaveStarted", "result", "payload" }))
        return std::nullopt;
    auto result = string_of(*member(*record, "result"));
    if (!result)
        return std::nullopt;
    auto const payload = *member(*record, "payload");
    if (*result == "ok") {
        auto outcome = read_ok_payload(payload, expected.stage);
        if (!outcome)
            return std::nullopt;
        return AndroidWireResult { *job, std::move(*outcome) };
    }
    auto const word = std::find(other_result_words.begin(), other_result_words.end(), *result);
    if (word == other_result_words.end() || !payload.is_null())
        return std::nullopt;
    return AndroidWireResult { *job, static_cast<WireResultWord>(word - other_result_words.begin()) };
}

} // namespace core
