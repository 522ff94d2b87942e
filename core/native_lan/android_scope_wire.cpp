/*
 * Turns one JSON answer from the Android side into a typed result, or into nothing when any check
 * fails; no reason for a refusal is passed on. The envelope is matched first against the receipt
 * key the caller expects, and only then is the payload read, by the rules of that key's stage.
 * Results other than "ok" carry a null payload and become a plain result word. What is returned
 * owns its strings and bytes, so it does not depend on the parser, which lives only for the call.
 */
#include "core/native_lan/android_scope_wire.hpp"

#include "codec/base64.hpp"
#include "codec/sha256.hpp"
#include "core/handoff/wire_record.hpp"
#include "core/native_lan/lan_ids.hpp"
#include "framework/ascii.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <unordered_set>

namespace core::lan {

namespace {

using handoff::WireRecord;

// Indexed by the numeric value of WireStage, so the words must stay in the order of its
// enumerators.
constexpr std::array<std::string_view, 6> stage_words { "begin", "prepare", "revalidate", "post", "document", "cancel" };
// A word's position is cast to WireResultWord, so reordering this list changes the meaning of
// results. "ok" is handled apart because it alone has a payload.
constexpr std::array<std::string_view, 4> other_result_words { "retired", "httpRejected", "invalidResponse", "unavailable" };

constexpr std::size_t max_headers = 64;
constexpr std::size_t max_header_name_bytes = 128;
constexpr std::size_t max_header_bytes = 8192;
constexpr std::uint64_t document_limit = 12 * 1024 * 1024;
constexpr std::uint64_t content_limit = 1024 * 1024;

// A failed read counts as a mismatch. The form is checked as well as equality, so an expected id
// that is itself malformed never matches.
bool is_expected_id(handoff::WireResult<std::string_view> const& text, std::string_view expected)
{
    return text && parse_v4_operation_id(*text) && *text == expected;
}

// The job flag, once "version", "key", "ticket" and "stage" are as expected.
std::optional<bool> read_scan_receipt_key(WireRecord const& record, ScopeReceiptKey const& expected)
{
    // A read that failed holds no value and compares unequal, so a missing version is refused here
    // too; the stage test below relies on the same rule.
    if (record.unsigned_integer("version", 1, 1) != 1u)
        return std::nullopt;
    auto key = record.record("key", { { "operationID" }, { "generation" } });
    if (!key || !is_expected_id(key->string("operationID"), expected.operation_id)
        || !is_expected_id(key->string("generation"), expected.generation))
        return std::nullopt;
    if (!is_expected_id(record.string("ticket"), expected.ticket))
        return std::nullopt;
    if (record.string("stage") != wire_stage_word(expected.stage))
        return std::nullopt;
    auto job = record.boolean("jobMayHaveStarted");
    if (!job)
        return std::nullopt;
    return *job;
}

// 1 to 19 digits, no leading "0", within a signed 64-bit count.
std::optional<std::int64_t> read_deadline_text(handoff::WireResult<std::string_view> const& text)
{
    if (!text || text->empty() || text->size() > 19 || text->front() == '0')
        return std::nullopt;
    // Signs must be ruled out here, since from_chars would accept a leading minus.
    if (!std::ranges::all_of(*text, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::int64_t out = 0;
    auto const [end, error] = std::from_chars(text->data(), text->data() + text->size(), out);
    // Nineteen digits can still overflow: 9223372036854775807 passes, while 9999999999999999999
    // gets this far and is refused as out of range.
    if (error != std::errc {} || end != text->data() + text->size())
        return std::nullopt;
    return out;
}

bool is_header_name(std::string_view name)
{
    return !name.empty() && name.size() <= max_header_name_bytes && std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

bool is_header_value(std::string_view value)
{
    // Control characters, CR and LF included, and bytes beyond ASCII are refused, whether char is
    // signed or not. An empty value passes.
    return std::ranges::all_of(value, [](char c) { return c >= 0x20 && c <= 0x7E; });
}

std::optional<WireHeaders> read_headers(WireRecord const& payload)
{
    auto entries = payload.array("headers");
    if (!entries || entries->size() > max_headers)
        return std::nullopt;
    WireHeaders headers;
    std::unordered_set<std::string> names;
    std::size_t total = 0;
    for (simdjson::dom::element entry : *entries) {
        auto pair = handoff::wire_array(entry);
        if (!pair || pair->size() != 2)
            return std::nullopt;
        // Skipping the error check is sound only because the size was found to be 2 above.
        auto name = handoff::wire_string(pair->at(0).value_unsafe());
        auto value = handoff::wire_string(pair->at(1).value_unsafe());
        if (!name || !value || !is_header_name(*name) || !is_header_value(*value))
            return std::nullopt;
        // Names are compared in lower case, so "ETag" and "etag" are duplicates and refuse the
        // whole answer. The spelling received is what gets stored.
        if (!names.insert(framework::ascii::lowered(*name)).second)
            return std::nullopt;
        // The limit covers names and values summed over all headers, without separators; a total
        // of exactly 8192 still passes.
        total += name->size() + value->size();
        if (total > max_header_bytes)
            return std::nullopt;
        headers.emplace_back(std::string(*name), std::string(*value));
    }
    return headers;
}

bool is_lower_hex_digest(std::string_view text)
{
    return text.size() == 64 && std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The Base64 length is checked against the declared size, which the stage's limit
// bounds, before anything is decoded, so no more than the limit is ever decoded.
std::optional<std::vector<std::uint8_t>> read_content(WireRecord const& payload, std::uint64_t limit)
{
    auto length = payload.unsigned_integer("byteLength", 1, limit);
    auto base64 = payload.string("contentBase64");
    auto digest = payload.string("sha256");
    if (!length || !base64 || !digest || !is_lower_hex_digest(*digest))
        return std::nullopt;
    // A length of 10 needs 4 * (12 / 3) = 16 characters. Lengths 11 and 12 need 16 as well, so the
    // decoded size is compared again below.
    if (base64->size() != 4 * ((*length + 2) / 3))
        return std::nullopt;
    std::vector<std::uint8_t> bytes(codec::base64_decode_capacity(base64->size()));
    auto const decoded = codec::decode_base64_strict(*base64, bytes.data());
    if (!decoded || *decoded != *length)
        return std::nullopt;
    // The vector was sized for the decoder's working room; it is cut to the content before being
    // encoded and hashed whole.
    bytes.resize(*decoded);
    if (codec::encode_base64(bytes) != *base64 || codec::sha256_hex(bytes) != *digest)
        return std::nullopt;
    return bytes;
}

std::optional<WireOutcome> read_ok_payload(simdjson::dom::element value, WireStage stage)
{
    switch (stage) {
    case WireStage::begin: {
        auto payload = WireRecord::open(value, { { "deadlineElapsedRealtimeNanoseconds" }, { "submitDeadlineElapsedRealtimeNanoseconds" } });
        if (!payload)
            return std::nullopt;
        auto deadline = read_deadline_text(payload->string("deadlineElapsedRealtimeNanoseconds"));
        auto submit = read_deadline_text(payload->string("submitDeadlineElapsedRealtimeNanoseconds"));
        // Submitting may end at the same instant as the operation, but not after it.
        if (!deadline || !submit || *submit > *deadline)
            return std::nullopt;
        return WireDeadlines { *deadline, *submit };
    }
    case WireStage::cancel: {
        auto payload = WireRecord::open(value, { { "cancelled" } });
        // A payload that did not open passes its error on, so the one test below covers both
        // failures.
        auto cancelled = payload ? payload->boolean("cancelled") : std::unexpected(payload.error());
        if (!cancelled)
            return std::nullopt;
        return WireCancelled { *cancelled };
    }
    case WireStage::post: {
        auto payload = WireRecord::open(value, { { "status" }, { "headers" } });
        if (!payload || !payload->unsigned_integer("status", 201, 201))
            return std::nullopt;
        auto headers = read_headers(*payload);
        if (!headers)
            return std::nullopt;
        return WirePosted { std::move(*headers) };
    }
    case WireStage::prepare:
    case WireStage::revalidate:
    case WireStage::document: {
        auto payload = WireRecord::open(value, { { "status" }, { "headers" }, { "byteLength" }, { "sha256" }, { "contentBase64" } });
        if (!payload || !payload->unsigned_integer("status", 200, 200))
            return std::nullopt;
        auto headers = read_headers(*payload);
        if (!headers)
            return std::nullopt;
        // Only the document stage gets the 12 MiB limit, which allows 16777216 Base64 characters;
        // prepare and revalidate stop at 1 MiB.
        auto bytes = read_content(*payload, stage == WireStage::document ? document_limit : content_limit);
        if (!bytes)
            return std::nullopt;
        return WireContent { std::move(*headers), std::move(*bytes) };
    }
    }
    return std::nullopt;
}

} // namespace

// A value beyond the table makes at() throw instead of reading past its end.
std::string_view wire_stage_word(WireStage stage) { return stage_words.at(static_cast<std::size_t>(stage)); }

std::optional<AndroidWireResult> decode_android_wire_result(std::string_view json, ScopeReceiptKey const& expected)
{
    // Must outlive every element and string view taken from the record, as they point into its
    // memory. The padded copy of the text is needed only while parsing.
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(simdjson::padded_string(json)).get(root))
        return std::nullopt;
    auto record = WireRecord::open(root,
        { { "version" }, { "key" }, { "ticket" }, { "stage" }, { "jobMayHaveStarted" }, { "result" }, { "payload" } });
    if (!record)
        return std::nullopt;
    auto job = read_scan_receipt_key(*record, expected);
    auto result = record->string("result");
    auto payload = record->element("payload");
    if (!job || !result || !payload)
        return std::nullopt;
    if (*result == "ok") {
        // The expected stage can choose the payload's form because the record's own stage was
        // found equal to it.
        auto outcome = read_ok_payload(*payload, expected.stage);
        if (!outcome)
            return std::nullopt;
        return AndroidWireResult { *job, std::move(*outcome) };
    }
    auto const word = std::ranges::find(other_result_words, *result);
    if (word == other_result_words.end() || !payload->is_null())
        return std::nullopt;
    // The offset in the list is the value: "invalidResponse" gives 2.
    return AndroidWireResult { *job, static_cast<WireResultWord>(word - other_result_words.begin()) };
}

} // namespace core::lan
