/*
 * Feeds JSON texts to decode_android_wire_result and checks which are accepted and what the
 * accepted ones decode to. record builds the outer object, content and deadlines build payloads
 * for it, and with alters a copy of a good value so that a refused row can differ from an accepted
 * one in a single point. decode supplies the matching key for the stage under test. The table test
 * asks only for acceptance or refusal, and the last test reads the decoded values.
 */
#include "core/native_lan/android_scope_wire.hpp"

#include "codec/base64.hpp"
#include "codec/sha256.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <functional>

namespace {

using core::lan::AndroidWireResult;
using core::lan::decode_android_wire_result;
using core::lan::ScopeReceiptKey;
using core::lan::WireStage;
using nlohmann::json;

// record copies the operation id, generation and ticket from here, so an unaltered record matches
// what decode expects. The three ids differ from one another, which lets a row swap one for
// another. decode overwrites the stage.
ScopeReceiptKey const expected_key {
    "3f2c8a5e-1b7d-4c9e-8f21-6a4b2d9c0e17",
    "9d1e4b7a-2c3f-4a8e-b5d6-0f9c8e7a6b51",
    "5b0c7e2a-8d4f-4e61-a3b9-c2d1e0f9a8b7",
    WireStage::begin,
};

// The stage is given separately from the one passed to decode, so a row can make the two disagree.
// The seven top-level keys are the full set: one more or one fewer is refused.
json record(std::string_view stage, json payload, std::string_view result = "ok")
{
    return json {
        { "version", 1 },
        { "key", { { "operationID", expected_key.operation_id }, { "generation", expected_key.generation } } },
        { "ticket", expected_key.ticket },
        { "stage", stage },
        { "jobMayHaveStarted", true },
        { "result", result },
        { "payload", std::move(payload) },
    };
}

// The length, digest and Base64 text all come from the same bytes and therefore agree until a row
// alters one of them. Four bytes of 0xAB, for example, encode to "q6urqw==".
json content(std::size_t size, json headers = json::array())
{
    std::vector<std::uint8_t> bytes(size, 0xAB);
    return json {
        { "status", 200 },
        { "headers", std::move(headers) },
        { "byteLength", size },
        { "sha256", codec::sha256_hex(bytes) },
        { "contentBase64", codec::encode_base64(bytes) },
    };
}

// Both values are JSON rather than strings so that a row can also pass a plain number, which the
// decoder must refuse.
json deadlines(json deadline, json submit)
{
    return json { { "deadlineElapsedRealtimeNanoseconds", std::move(deadline) },
        { "submitDeadlineElapsedRealtimeNanoseconds", std::move(submit) } };
}

std::optional<AndroidWireResult> decode(std::string const& text, WireStage stage)
{
    auto key = expected_key;
    key.stage = stage;
    return decode_android_wire_result(text, key);
}

struct Case {
    char const* name;
    WireStage stage;
    // The text is built only when its row runs, so the documents of 12 MiB are not all held in
    // memory together.
    std::function<std::string()> text;
    bool valid;
};

// The value is taken by copy, so rows that start from the shared begin record do not affect one
// another.
json with(json value, std::function<void(json&)> change)
{
    change(value);
    return value;
}

TEST(AndroidScopeWire, accepts_exactly_the_records_its_rules_allow)
{
    auto const begin = record("begin", deadlines("20", "10"));
    auto const headers = json::array({ json::array({ "Content-Type", "image/jpeg" }), json::array({ "X-Id", "" }) });
    json many_headers = json::array();
    for (int i = 0; i < 65; ++i)
        many_headers.push_back(json::array({ "h" + std::to_string(i), "v" }));
    // Dropping the last of the 65 entries leaves 64, the largest accepted count. Both lists come
    // from the same entries, so only the count separates the two rows.
    auto const sixty_four = with(many_headers, [](json& h) { h.erase(h.size() - 1); });
    auto const big_value = std::string(4096, 'v');

    // Deadlines are decimal strings from 1 up to 9223372036854775807, without sign or leading
    // zero, and the submit deadline may equal the other but not exceed it: 5 and 5 pass, 9 and 10
    // fail. Numbers keep their JSON type, so 1.0 is not version 1. A result other than ok needs a
    // null payload, and ok needs a real one. The lambdas that capture by reference use locals that
    // outlive the loop below.
    Case const cases[] = {
        { "begin", WireStage::begin, [&] { return begin.dump(); }, true },
        { "equal deadlines", WireStage::begin, [] { return record("begin", deadlines("5", "5")).dump(); }, true },
        { "largest deadline", WireStage::begin, [] { return record("begin", deadlines("9223372036854775807", "1")).dump(); }, true },
        { "submit after deadline", WireStage::begin, [] { return record("begin", deadlines("9", "10")).dump(); }, false },
        { "deadline 0", WireStage::begin, [] { return record("begin", deadlines("0", "0")).dump(); }, false },
        { "deadline 007", WireStage::begin, [] { return record("begin", deadlines("007", "1")).dump(); }, false },
        { "deadline of 20 digits", WireStage::begin, [] { return record("begin", deadlines("10000000000000000000", "1")).dump(); }, false },
        { "deadline past int64", WireStage::begin, [] { return record("begin", deadlines("9223372036854775808", "1")).dump(); }, false },
        { "deadline as a number", WireStage::begin, [] { return record("begin", deadlines(20, "10")).dump(); }, false },
        { "deadline with a sign", WireStage::begin, [] { return record("begin", deadlines("+20", "10")).dump(); }, false },
        { "an eighth key", WireStage::begin, [&] { return with(begin, [](json& r) { r["extra"] = 1; }).dump(); }, false },
        { "a missing key", WireStage::begin, [&] { return with(begin, [](json& r) { r.erase("result"); }).dump(); }, false },
        { "a repeated key", WireStage::begin, [&] {
             auto text = begin.dump();
             // A json object cannot hold the same key twice, so the repeat is spliced into the
             // text by replacing the closing brace. The value is the same as the first one, which
             // leaves the repetition as the only reason to refuse.
             return text.substr(0, text.size() - 1) + ",\"version\":1}";
         }, false },
        { "version 2", WireStage::begin, [&] { return with(begin, [](json& r) { r["version"] = 2; }).dump(); }, false },
        { "version 1.0", WireStage::begin, [&] { return with(begin, [](json& r) { r["version"] = 1.0; }).dump(); }, false },
        { "version as text", WireStage::begin, [&] { return with(begin, [](json& r) { r["version"] = "1"; }).dump(); }, false },
        { "a key with a third member", WireStage::begin, [&] { return with(begin, [](json& r) { r["key"]["x"] = 1; }).dump(); }, false },
        { "an upper-case operation id", WireStage::begin, [&] {
             // This is the expected id with its letters in upper case, so the ids must match in
             // case too.
             return with(begin, [](json& r) { r["key"]["operationID"] = "3F2C8A5E-1B7D-4C9E-8F21-6A4B2D9C0E17"; }).dump();
         }, false },
        { "another generation", WireStage::begin, [&] {
             // The operation id is a well-formed id, so what fails here is the match with the
             // expected generation and not the format.
             return with(begin, [](json& r) { r["key"]["generation"] = expected_key.operation_id; }).dump();
         }, false },
        { "a ticket without the RFC variant", WireStage::begin, [&] {
             // The fourth group starts with 1, where the RFC variant calls for 8, 9, a or b. The
             // ticket also no longer equals the expected one.
             return with(begin, [](json& r) { r["ticket"] = "5b0c7e2a-8d4f-4e61-13b9-c2d1e0f9a8b7"; }).dump();
         }, false },
        { "another stage", WireStage::prepare, [&] { return begin.dump(); }, false },
        { "a job flag that is no boolean", WireStage::begin, [&] {
             // A parser that converted numbers to booleans would read 1 as true and let this
             // record through.
             return with(begin, [](json& r) { r["jobMayHaveStarted"] = 1; }).dump();
         }, false },
        { "retired with null", WireStage::document, [] { return record("document", nullptr, "retired").dump(); }, true },
        { "unavailable with a payload", WireStage::document, [] { return record("document", json::object(), "unavailable").dump(); }, false },
        { "an unknown result word", WireStage::document, [] { return record("document", nullptr, "failed").dump(); }, false },
        { "ok with null", WireStage::cancel, [] { return record("cancel", nullptr).dump(); }, false },
        { "cancel", WireStage::cancel, [] { return record("cancel", { { "cancelled", false } }).dump(); }, true },
        { "cancel as text", WireStage::cancel, [] { return record("cancel", { { "cancelled", "no" } }).dump(); }, false },
        { "post 201", WireStage::post, [&] { return record("post", { { "status", 201 }, { "headers", headers } }).dump(); }, true },
        { "post 200", WireStage::post, [&] { return record("post", { { "status", 200 }, { "headers", headers } }).dump(); }, false },
        { "post 201.0", WireStage::post, [&] { return record("post", { { "status", 201.0 }, { "headers", headers } }).dump(); }, false },
        { "prepare 201", WireStage::prepare, [] { return record("prepare", with(content(3), [](json& p) { p["status"] = 201; })).dump(); }, false },
        { "prepare", WireStage::prepare, [&] { return record("prepare", content(3, headers)).dump(); }, true },
        { "revalidate", WireStage::revalidate, [] { return record("revalidate", content(1)).dump(); }, true },
        { "headers differing in case", WireStage::post, [] {
             // Header names count as equal whatever their case, so these two are a duplicate even
             // though their values differ.
             return record("post", { { "status", 201 },
                 { "headers", json::array({ json::array({ "Content-Type", "a" }), json::array({ "content-type", "b" }) }) } }).dump();
         }, false },
        { "64 headers", WireStage::post, [&] { return record("post", { { "status", 201 }, { "headers", sixty_four } }).dump(); }, true },
        { "65 headers", WireStage::post, [&] { return record("post", { { "status", 201 }, { "headers", many_headers } }).dump(); }, false },
        { "a value with a tab", WireStage::post, [] {
             // Dumping writes the tab as an escape, so the text is valid JSON and the refusal
             // comes from the rule for header values.
             return record("post", { { "status", 201 }, { "headers", json::array({ json::array({ "A", "x\ty" }) }) } }).dump();
         }, false },
        { "a name with an underscore", WireStage::post, [] {
             // HTTP itself allows an underscore in a header name, so this rule is narrower than
             // the standard.
             return record("post", { { "status", 201 }, { "headers", json::array({ json::array({ "A_B", "x" }) }) } }).dump();
         }, false },
        { "a name of 129 bytes", WireStage::post, [] {
             return record("post", { { "status", 201 }, { "headers", json::array({ json::array({ std::string(129, 'a'), "x" }) }) } }).dump();
         }, false },
        { "an entry of three strings", WireStage::post, [] {
             return record("post", { { "status", 201 }, { "headers", json::array({ json::array({ "A", "x", "y" }) }) } }).dump();
         }, false },
        { "headers of 8192 bytes", WireStage::post, [&] {
             // Names and values both count towards the limit: 1 + 4096 + 1 + 4094 is exactly 8192.
             return record("post", { { "status", 201 },
                 { "headers", json::array({ json::array({ "A", big_value }), json::array({ "B", big_value.substr(2) }) }) } }).dump();
         }, true },
        { "headers over 8192 bytes", WireStage::post, [&] {
             // Cutting one character less from the second value gives 8193, one byte over the
             // limit.
             return record("post", { { "status", 201 },
                 { "headers", json::array({ json::array({ "A", big_value }), json::array({ "B", big_value.substr(1) }) }) } }).dump();
         }, false },
        { "a document of 12 MiB", WireStage::document, [] { return record("document", content(12582912)).dump(); }, true },
        { "a document over 12 MiB", WireStage::document, [] { return record("document", content(12582913)).dump(); }, false },
        { "a prepare payload over 1 MiB", WireStage::prepare, [] { return record("prepare", content(1048577)).dump(); }, false },
        { "an empty content", WireStage::document, [] { return record("document", content(0)).dump(); }, false },
        { "Base64 without padding", WireStage::document, [] {
             // These are the right symbols for the four bytes with the final "==" left off.
             return record("document", with(content(4), [](json& p) { p["contentBase64"] = "q6urqw"; })).dump();
         }, false },
        { "a length that does not match", WireStage::document, [] {
             // The Base64 text and the digest still describe four bytes, so only the declared
             // length is wrong.
             return record("document", with(content(4), [](json& p) { p["byteLength"] = 5; })).dump();
         }, false },
        { "a length as a fraction", WireStage::document, [] {
             // 4.0 equals the real length, but it is written and parsed as a floating-point
             // number, and the length must be an integer.
             return record("document", with(content(4), [](json& p) { p["byteLength"] = 4.0; })).dump();
         }, false },
        { "non-canonical trailing bits", WireStage::document, [] {
             // The last symbol should be w, 110000. With x, 110001, the first two bits still give
             // the same byte, but the four unused bits are no longer zero.
             return record("document", with(content(4), [](json& p) { p["contentBase64"] = "q6urqx=="; })).dump();
         }, false },
        { "an upper-case digest", WireStage::document, [] {
             return record("document", with(content(4), [](json& p) {
                 auto digest = p["sha256"].get<std::string>();
                 // toupper is undefined for negative values other than EOF, hence the cast to
                 // unsigned char.
                 for (char& c : digest)
                     c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                 p["sha256"] = digest;
             })).dump();
         }, false },
        { "another digest", WireStage::document, [] {
             // The length and the digits are well formed, so the refusal depends on hashing the
             // decoded bytes and comparing.
             return record("document", with(content(4), [](json& p) { p["sha256"] = std::string(64, '0'); })).dump();
         }, false },
        { "not JSON", WireStage::begin, [] { return std::string("{\"version\":"); }, false },
        { "an array", WireStage::begin, [] { return std::string("[1]"); }, false },
    };
    // A failed expectation does not stop the loop, so one run reports every wrong row by its name.
    for (auto const& c : cases)
        EXPECT_EQ(decode(c.text(), c.stage).has_value(), c.valid) << c.name;
}

TEST(AndroidScopeWire, answers_what_the_record_says)
{
    auto begin = decode(record("begin", deadlines("20", "10")).dump(), WireStage::begin);
    ASSERT_TRUE(begin);
    EXPECT_TRUE(begin->job_may_have_started);
    // get_if gives null when the outcome holds another alternative, so the assertion must come
    // before the fields are read. The two deadlines arrive as text and are compared as integers.
    auto const* times = std::get_if<core::lan::WireDeadlines>(&begin->outcome);
    ASSERT_TRUE(times);
    EXPECT_EQ(times->deadline, 20);
    EXPECT_EQ(times->submit_deadline, 10);

    auto document = decode(record("document", content(5, json::array({ json::array({ "A", "b" }) }))).dump(), WireStage::document);
    ASSERT_TRUE(document);
    auto const* bytes = std::get_if<core::lan::WireContent>(&document->outcome);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->bytes, std::vector<std::uint8_t>(5, 0xAB));
    EXPECT_EQ(bytes->headers, (core::lan::WireHeaders { { "A", "b" } }));

    // A result word other than ok comes with a null payload, and the word itself becomes the
    // outcome. The record as a whole still counts as decoded.
    auto retired = decode(record("post", nullptr, "httpRejected").dump(), WireStage::post);
    ASSERT_TRUE(retired);
    EXPECT_EQ(std::get<core::lan::WireResultWord>(retired->outcome), core::lan::WireResultWord::httpRejected);
}

} // namespace
