// The readers and writers of the export and share records.

#include "core/native_export/export_ids.hpp"
#include "core/native_export/export_records.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <functional>
#include <string>

using core::exporting::DocumentKind;
using core::exporting::ExportDocument;

namespace {

// Two different ids, so that an operation id and a generation put in each other's place show up in
// the comparisons below. Both are in lower-case canonical form, which lets the expected texts hold
// them unchanged.
constexpr char const* id_a = "3f2c6f0e-8d1b-4c2a-9e5f-1a2b3c4d5e6f";
constexpr char const* id_b = "b7e2a1c4-5d6f-4a8b-8c9d-0e1f2a3b4c5d";

// Parses the text and runs the reader on it; the parser lives for the call.
template <class Read>
auto read_text(Read read, std::string const& json)
{
    // simdjson keeps the parsed tree and its strings inside the parser, so a result that still
    // pointed into them would dangle once this function returns. The records handed back therefore
    // have to own their text.
    simdjson::dom::parser parser;
    auto element = parser.parse(json);
    // The text must be well-formed JSON: the refusals under test come from the reader, not from
    // the parser. EXPECT is used because ASSERT needs a function that returns void.
    EXPECT_EQ(element.error(), simdjson::SUCCESS) << json;
    return read(element.value());
}

// The key object spells its member operationID, with a capital D, while the share requests below
// spell operationId. The status reader refuses the second spelling inside a key, so the two must
// not be unified.
std::string key_json(std::string const& id = id_a, std::string const& generation = id_b)
{
    return R"({"operationID":")" + id + R"(","generation":")" + generation + R"("})";
}

} // namespace

// The reader takes exactly one kind and one title. Letter case counts, and a repeated member is
// refused even when both values agree.
TEST(ExportRecords, documents_read_in_any_member_order_and_refuse_anything_else)
{
    struct Case {
        std::string json;
        std::optional<ExportDocument> expected;
    };
    // The number in ExportDocument is the title's place within its own kind: for pdf, document is
    // 0 and resource 2; for csv, roster is 0, results 1 and report 2. A title is therefore checked
    // against the kind beside it, and roster is refused for pdf although csv has it.
    std::vector<Case> const cases {
        { R"({"kind":"pdf","title":"document"})", ExportDocument { DocumentKind::pdf, 0 } },
        { R"({"title":"resource","kind":"pdf"})", ExportDocument { DocumentKind::pdf, 2 } },
        { R"({"kind":"csv","title":"report"})", ExportDocument { DocumentKind::csv, 2 } },
        { R"({"kind":"pdf","title":"roster"})", std::nullopt },
        { R"({"kind":"PDF","title":"document"})", std::nullopt },
        { R"({"kind":"pdf","title":"Document"})", std::nullopt },
        { R"({"kind":"pdf"})", std::nullopt },
        { R"({"kind":"pdf","title":"document","x":1})", std::nullopt },
        { R"({"kind":"pdf","kind":"pdf","title":"document"})", std::nullopt },
        { R"({"kind":0,"title":"document"})", std::nullopt },
        { R"(["pdf","document"])", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(read_text(core::exporting::read_export_document, c.json), c.expected) << c.json;
    // The writers go from index to text, again by kind: index 1 gives results for csv, but
    // feedback in the file name for pdf.
    EXPECT_EQ(core::exporting::encode_export_document({ DocumentKind::csv, 1 }).dump(), R"({"kind":"csv","title":"results"})");
    EXPECT_EQ(core::exporting::default_file_name({ DocumentKind::pdf, 1 }), "Quillarium-feedback.pdf");
    EXPECT_EQ(core::exporting::default_file_name({ DocumentKind::csv, 0 }), "Quillarium-roster.csv");
}

TEST(ExportRecords, metadata_reads_each_kinds_members_and_checks_no_bounds)
{
    auto const digest = std::string(64, 'a');
    // Both builders close the object right after the tail, so a tail has to be empty or start with
    // a comma. One puts kind first and the other name, which has the reader meet both orders.
    auto const pdf = [&](std::string tail) { return R"({"kind":"pdf","name":"n","byteLength":5,"sha256":")" + digest + "\"" + tail + "}"; };
    auto const csv = [&](std::string tail) { return R"({"name":"n","kind":"csv","byteLength":5,"sha256":")" + digest + "\"" + tail + "}"; };
    struct Case {
        std::string json;
        bool reads;
    };
    // A pdf needs exactly one pageCount, a non-negative integer; 0 passes, since the reader looks
    // at the type and not at whether the count makes sense. A csv must not carry the member at
    // all, even with a valid number.
    std::vector<Case> const cases {
        { pdf(R"(,"pageCount":0)"), true },
        { pdf(""), false },
        { pdf(R"(,"pageCount":-1)"), false },
        { pdf(R"(,"pageCount":1.5)"), false },
        { pdf(R"(,"pageCount":"3")"), false },
        { pdf(R"(,"pageCount":3,"pageCount":3)"), false },
        { csv(""), true },
        { csv(R"(,"pageCount":3)"), false },
        { csv(R"(,"kind":"csv")"), false },
        { R"({"kind":"txt","name":"n","byteLength":5,"sha256":"x"})", false },
        { R"({"kind":"csv","name":"n","sha256":"x"})", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(read_text(core::exporting::read_export_metadata, c.json).has_value(), c.reads) << c.json;

    // The text is compared whole and then read back, so a member renamed or retyped in the writer
    // has to change in the reader too.
    core::exporting::ExportMetadata const metadata { DocumentKind::pdf, "Quillarium-document.pdf", 9, digest, 2 };
    auto const written = core::exporting::encode_export_metadata(metadata).dump();
    EXPECT_EQ(written, R"({"kind":"pdf","name":"Quillarium-document.pdf","byteLength":9,"sha256":")" + digest + R"(","pageCount":2})");
    EXPECT_EQ(read_text(core::exporting::read_export_metadata, written), metadata);
}

TEST(ExportRecords, errors_write_their_code_message_and_flag)
{
    EXPECT_EQ(core::exporting::encode_export_error(core::exporting::export_error_of(core::mobile_wait::WaitStatus::stopped)).dump(),
        R"({"code":"cancelled","message":"本地导出操作已取消；不撤回可能已导出的文件","mayHaveExported":false})");
    // size() counts UTF-8 bytes, not characters: the message has 21 characters of three bytes
    // each, which gives 63.
    EXPECT_EQ(core::exporting::export_error_message(core::exporting::ExportErrorCode::cancelled).size(), 63u);
    struct Case {
        core::mobile_wait::WaitStatus status;
        core::exporting::ExportErrorCode code;
    };
    // Busy and expired keep their names as error codes, while a closed wait is reported as
    // unavailable.
    for (auto c : { Case { core::mobile_wait::WaitStatus::busy, core::exporting::ExportErrorCode::busy },
             Case { core::mobile_wait::WaitStatus::expired, core::exporting::ExportErrorCode::expired },
             Case { core::mobile_wait::WaitStatus::closed, core::exporting::ExportErrorCode::unavailable } })
        EXPECT_EQ(core::exporting::export_error_of(c.status).code, c.code);
    // Byte lengths pin the share wording without repeating it, so an edit to a message has to
    // update its number. The share family has texts of its own: cancelled takes 57 bytes here
    // against 63 for export. The invalidResponse text written out below has 23 characters, hence
    // 69.
    std::vector<std::pair<core::exporting::ExportErrorCode, std::size_t>> const share_lengths { { core::exporting::ExportErrorCode::unsupported, 45 },
        { core::exporting::ExportErrorCode::invalidRequest, 42 }, { core::exporting::ExportErrorCode::busy, 60 }, { core::exporting::ExportErrorCode::expired, 63 },
        { core::exporting::ExportErrorCode::cancelled, 57 }, { core::exporting::ExportErrorCode::invalidResponse, 69 }, { core::exporting::ExportErrorCode::unavailable, 33 } };
    for (auto [code, length] : share_lengths)
        EXPECT_EQ(core::exporting::share_error_message(code).size(), length) << core::exporting::export_error_code_name(code);

    // With a key present, the writer puts operationId and generation flat between the message and
    // the flag, not in a nested key object as the wire records do.
    core::exporting::ShareError const with_key { core::exporting::ExportErrorCode::invalidResponse,
        core::handoff::WireKey { *core::exporting::parse_operation_id(id_a), *core::exporting::parse_operation_id(id_b) }, true };
    EXPECT_EQ(core::exporting::encode_share_error(with_key).dump(),
        std::string(R"({"version":1,"family":"share","code":"invalidResponse","message":"无法核验系统分享回执；可能已交付的数据不能撤回","operationId":")")
            + id_a + R"(","generation":")" + id_b + R"(","mayHaveShared":true})");
}

// A host may hand back any byte as its code; one outside the table reads as an invalid request.
TEST(ExportRecords, a_code_outside_the_table_writes_as_an_invalid_request)
{
    // Name and message come from separate lookups, so each needs the fallback; with only one of
    // them falling back, a record could pair a code with another code's message.
    auto const stray = static_cast<core::exporting::ExportErrorCode>(std::uint8_t { 200 });
    EXPECT_EQ(core::exporting::export_error_code_name(stray), "invalidRequest");
    EXPECT_EQ(core::exporting::export_error_message(stray), core::exporting::export_invalid_request_message);
    auto const shared = core::exporting::encode_share_error(core::exporting::ShareError { stray });
    EXPECT_EQ(shared["code"], "invalidRequest");
    EXPECT_EQ(shared["message"], core::exporting::share_error_message(core::exporting::ExportErrorCode::invalidRequest));
}

TEST(ExportRecords, phases_map_between_the_families_and_unknown_values_read_reserved)
{
    EXPECT_EQ(core::exporting::export_phase_name(core::exporting::ExportPhase::descriptorVerified), "descriptorVerified");
    // 11 is one past the export phases that the loop below walks, 0 to 10.
    EXPECT_EQ(core::exporting::export_phase_name(static_cast<core::exporting::ExportPhase>(11)), "reserved");
    EXPECT_EQ(core::exporting::share_phase_name(static_cast<core::exporting::SharePhase>(8)), "reserved");
    for (std::uint8_t internal = 0; internal <= 10; ++internal) {
        auto const phase = static_cast<core::exporting::ExportPhase>(internal);
        auto const shared = core::exporting::share_phase_of(phase);
        // Export phases 4, 5 and 6 have no share partner: 3 and 7 give a value, 5 gives none.
        // Eight of the eleven phases remain, and renumbering the export phases moves these limits.
        EXPECT_EQ(shared.has_value(), internal < 4 || internal > 6) << int(internal);
        if (shared) {
            // Mapping back must give the phase started from, so no two export phases may have the
            // same share partner.
            EXPECT_EQ(core::exporting::export_phase_of(*shared), phase);
        }
    }
    EXPECT_EQ(core::exporting::share_phase_of(core::exporting::ExportPhase::unknown), core::exporting::SharePhase::unknown);
    EXPECT_EQ(core::exporting::read_share_phase("claimed"), core::exporting::SharePhase::claimed);
    // Naming and reading treat the unknown differently: a number out of range is still named
    // reserved, but an unknown word gives no phase at all.
    EXPECT_EQ(core::exporting::read_share_phase("presenting"), std::nullopt);
}

TEST(ExportRecords, receipts_and_capabilities_write_their_members_in_order)
{
    core::handoff::WireKey const key { *core::exporting::parse_operation_id(id_a), *core::exporting::parse_operation_id(id_b) };
    // Empty optionals are written as null and not left out, so the document, ticket and metadata
    // members stay in the text even for an expired operation.
    core::exporting::ExportStatusReceipt const status { key, std::nullopt, core::exporting::ExportPhase::expired, std::nullopt, std::nullopt, true, 0 };
    EXPECT_EQ(core::exporting::encode_status_receipt(status),
        std::string(R"({"version":2,"operationId":")") + id_a + R"(","generation":")" + id_b
            + R"(","document":null,"phase":"expired","ticket":null,"metadata":null,"mayHaveExported":true,"remainingMs":0})");
    // One begin receipt serves both families. The export form carries version 2 and no family, the
    // share form version 1 and the family share; the members after that are the same.
    core::exporting::ExportBeginReceipt const begin { key, { DocumentKind::csv, 0 }, 1234 };
    EXPECT_EQ(core::exporting::encode_begin_receipt(begin), std::string(R"({"version":2,"operationId":")") + id_a + R"(","generation":")"
            + id_b + R"(","document":{"kind":"csv","title":"roster"},"remainingMs":1234})");
    EXPECT_EQ(core::exporting::encode_share_begin_receipt(begin), std::string(R"({"version":1,"family":"share","operationId":")") + id_a
            + R"(","generation":")" + id_b + R"(","document":{"kind":"csv","title":"roster"},"remainingMs":1234})");
    // csv_only narrows the formats to csv alone. The limits are 32 * 1024 * 1024 = 33554432 bytes
    // and 180000 ms, which is three minutes.
    EXPECT_EQ(core::exporting::encode_export_capabilities({ .csv_only = true }),
        R"({"version":2,"platform":"windows","implemented":false,"supported":false,"hardwareValidated":false,"formats":["csv"],"maxBytes":33554432,"ttlMs":180000})");
}

TEST(ExportRecords, share_requests_hold_exactly_their_keys)
{
    // Kept without braces, so that a case can put the generation before or after these members.
    auto const head = std::string(R"("version":1,"family":"share","operationId":")") + id_a + "\"";
    struct Case {
        std::string json;
        bool reads;
    };
    // The family may also be an object whose single member share is null; a second member beside
    // it is refused. The version has to be an integer that fits a byte, so 256 and 1.0 both fail.
    // Ids such as "a" pass, because this reader asks only for strings.
    std::vector<Case> const cases {
        { "{" + head + R"(,"generation":")" + id_b + R"("})", true },
        { R"({"generation":")" + std::string(id_b) + "\"," + head + "}", true },
        { "{" + head + "}", false },
        { "{" + head + R"(,"generation":")" + id_b + R"(","x":null})", false },
        { "{" + head + R"(,"generation":")" + id_b + R"(","generation":")" + id_b + R"("})", false },
        { R"({"version":1,"family":{"share":null},"operationId":"a","generation":"b"})", true },
        { R"({"version":1,"family":{"share":null,"x":null},"operationId":"a","generation":"b"})", false },
        { R"({"version":1,"family":"export","operationId":"a","generation":"b"})", false },
        { R"({"version":256,"family":"share","operationId":"a","generation":"b"})", false },
        { R"({"version":1.0,"family":"share","operationId":"a","generation":"b"})", false },
        { R"({"version":1,"family":"share","operationId":1,"generation":"b"})", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(read_text(core::exporting::read_share_key_request, c.json).has_value(), c.reads) << c.json;

    // Version 7 and the one-letter ids come through as they are: a successful read says that the
    // shape is right, not that the values are acceptable.
    auto const present = read_text(core::exporting::read_share_present_request,
        R"({"version":7,"family":"share","operationId":"x","generation":"y","ticket":"z"})");
    ASSERT_TRUE(present);
    EXPECT_EQ(present->version, 7);
    EXPECT_EQ(present->ticket, "z");
    auto const begin = read_text(core::exporting::read_share_begin_request,
        R"({"version":1,"family":"share","operationId":"x","document":{"title":"roster","kind":"csv"}})");
    ASSERT_TRUE(begin);
    EXPECT_EQ(begin->document, (ExportDocument { DocumentKind::csv, 0 }));
    // The nested document follows the same title rule as a document on its own: roster belongs to
    // csv, so naming it with pdf refuses the whole request.
    EXPECT_FALSE(read_text(core::exporting::read_share_begin_request,
        R"({"version":1,"family":"share","operationId":"x","document":{"title":"roster","kind":"pdf"}})"));
}

TEST(ExportRecords, share_wire_records_refuse_a_foreign_family_a_bad_key_or_a_stray_member)
{
    // The tail starts with a comma, as it follows the key. The second parameter lets a case swap
    // in a damaged key while the rest stays valid.
    auto const wire = [](std::string tail, std::string key = key_json()) {
        return R"({"version":1,"family":"share","key":)" + key + tail + "}";
    };
    auto const status = read_text(core::exporting::read_share_wire_status, wire(R"(,"phase":"preparing","mayHaveShared":false)"));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->phase, core::exporting::SharePhase::preparing);
    EXPECT_EQ(canonical_text(status->key.generation), id_b);
    // Upper-case hex digits are accepted in a key, although the canonical text is lower-case.
    EXPECT_TRUE(read_text(core::exporting::read_share_wire_status, wire(R"(,"phase":"preparing","mayHaveShared":false)",
        key_json(core::mobile_wait::canonical_text(*core::exporting::parse_operation_id(id_a)), "B7E2A1C4-5D6F-4A8B-8C9D-0E1F2A3B4C5D"))));

    // Each text departs from the accepted status in one point, so a refusal can be put down to
    // that point: an unknown phase, a missing flag, a stray member, a number for a bool, an
    // all-zero id, the wrong spelling of operationID, an extra key member, and a foreign family.
    for (auto const& refused : {
             wire(R"(,"phase":"presenting","mayHaveShared":false)"),
             wire(R"(,"phase":"preparing")"),
             wire(R"(,"phase":"preparing","mayHaveShared":false,"x":1)"),
             wire(R"(,"phase":"preparing","mayHaveShared":0)"),
             wire(R"(,"phase":"preparing","mayHaveShared":false)", R"({"operationID":"00000000-0000-0000-0000-000000000000","generation":"b7e2a1c4-5d6f-4a8b-8c9d-0e1f2a3b4c5d"})"),
             wire(R"(,"phase":"preparing","mayHaveShared":false)", R"({"operationId":"3f2c6f0e-8d1b-4c2a-9e5f-1a2b3c4d5e6f","generation":"b7e2a1c4-5d6f-4a8b-8c9d-0e1f2a3b4c5d"})"),
             wire(R"(,"phase":"preparing","mayHaveShared":false)", key_json().insert(1, R"("extra":1,)")),
             std::string(R"({"version":1,"family":"export","key":)") + key_json() + R"(,"phase":"preparing","mayHaveShared":false})",
         })
        EXPECT_FALSE(read_text(core::exporting::read_share_wire_status, refused)) << refused;

    // The deadline of 185000000000 is far above the 32-bit limit of 4294967295, so the field needs
    // 64 bits on the whole way from parser to record.
    auto const begun = read_text(core::exporting::read_share_begin_answer,
        wire(R"(,"document":{"kind":"pdf","title":"document"},"deadlineMonotonicNanoseconds":185000000000)"));
    ASSERT_TRUE(begun);
    EXPECT_EQ(begun->deadline_monotonic_nanoseconds, 185'000'000'000u);
    EXPECT_FALSE(read_text(core::exporting::read_share_begin_answer, wire(R"(,"document":{"kind":"pdf","title":"document"})")));

    auto const metadata = std::string(R"({"kind":"pdf","name":"Quillarium-document.pdf","byteLength":9,"sha256":")")
        + std::string(64, 'b') + R"(","pageCount":1})";
    auto const prepared = read_text(core::exporting::read_share_prepare_answer,
        wire(R"(,"document":{"kind":"pdf","title":"document"},"phase":"prepared","ticket":")" + std::string(id_a)
            + R"(","metadata":)" + metadata + R"(,"mayHaveShared":false)"));
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->ticket, id_a);
    EXPECT_EQ(prepared->metadata->page_count, 1u);
    // Document, ticket and metadata may be null or, as the next check shows, left out; the phase
    // and the flag are given in both forms.
    auto const bare = read_text(core::exporting::read_share_prepare_answer,
        wire(R"(,"document":null,"phase":"unknown","ticket":null,"metadata":null,"mayHaveShared":true)"));
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->document);
    EXPECT_TRUE(read_text(core::exporting::read_share_prepare_answer, wire(R"(,"phase":"unknown","mayHaveShared":true)")));
    // An optional member that is present but malformed refuses the whole answer; it is not treated
    // as absent.
    EXPECT_FALSE(read_text(core::exporting::read_share_prepare_answer,
        wire(R"(,"document":{"kind":"pdf","title":"document","x":1},"phase":"unknown","mayHaveShared":true)")));
    // The metadata rule holds when nested too: a csv with a pageCount is refused.
    EXPECT_FALSE(read_text(core::exporting::read_share_prepare_answer, wire(R"(,"metadata":{"kind":"csv","name":"n","byteLength":1,"sha256":"s","pageCount":1},"phase":"unknown","mayHaveShared":true)")));

    auto const presented = read_text(core::exporting::read_share_present_answer, wire(R"(,"accepted":true,"mayHaveShared":true)"));
    ASSERT_TRUE(presented);
    EXPECT_TRUE(presented->accepted);
    // The flag must be a JSON bool; a string is not converted.
    EXPECT_FALSE(read_text(core::exporting::read_share_present_answer, wire(R"(,"accepted":"yes","mayHaveShared":true)")));
}
