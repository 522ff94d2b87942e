// The print host's records are read strictly; the receipts are written in full.

#include "core/native_print_ios/print_wire.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace core;
using namespace core::print_ios;

namespace {

// The operationID is a lowercase UUID that is not all zeros, because the reservation cases refuse
// the uppercase form and the zero one. The records that are read spell the name operationID, while
// the receipts that are written spell it operationId.
constexpr char key[] = R"({"operationID":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","generation":"0a1b2c3d-4e5f-4a6b-9c7d-8e9f0a1b2c3d"})";
// A std::string is needed so that the raw literals can be joined around it with +; two bare
// literals cannot be added.
std::string const k = key;
constexpr char sha[] = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

} // namespace

// Starting from a record that is read, the refused objects each break one rule: an extra, repeated
// or missing key, a version that is not an integer from 0 to 255, a deadline that is a number
// instead of a string, or a key whose operationID is misspelled, uppercase or all zeros. Version
// 256 is the first value that no longer fits in 8 bits, and 1.0 is refused although its value is
// whole.
TEST(PrintWire, a_reservation_is_read_only_when_it_has_exactly_its_keys_of_their_types)
{
    struct Case {
        std::string json;
        bool accepted;
    } const cases[] = {
        { R"({"version":1,"key":)" + k + R"(,"deadlineMonotonicNanoseconds":"185000000000"})", true },
        { R"({"deadlineMonotonicNanoseconds":"1","key":)" + k + R"(,"version":2})", true }, // any order, any 8-bit version
        { R"({"version":1,"key":)" + k + R"(,"deadlineMonotonicNanoseconds":"1","extra":0})", false },
        { R"({"version":1,"version":1,"key":)" + k + R"(,"deadlineMonotonicNanoseconds":"1"})", false },
        { R"({"version":1,"key":)" + k + "}", false },
        { R"({"version":256,"key":)" + k + R"(,"deadlineMonotonicNanoseconds":"1"})", false },
        { R"({"version":-1,"key":)" + k + R"(,"deadlineMonotonicNanoseconds":"1"})", false },
        { R"({"version":1.0,"key":)" + k + R"(,"deadlineMonotonicNanoseconds":"1"})", false },
        { R"({"version":1,"key":)" + k + R"(,"deadlineMonotonicNanoseconds":1})", false },
        { R"({"version":1,"key":{"operationID":"6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B","generation":"0a1b2c3d-4e5f-4a6b-9c7d-8e9f0a1b2c3d"},"deadlineMonotonicNanoseconds":"1"})", false },
        { R"({"version":1,"key":{"operationId":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","generation":"0a1b2c3d-4e5f-4a6b-9c7d-8e9f0a1b2c3d"},"deadlineMonotonicNanoseconds":"1"})", false },
        { R"({"version":1,"key":{"operationID":"00000000-0000-0000-0000-000000000000","generation":"0a1b2c3d-4e5f-4a6b-9c7d-8e9f0a1b2c3d"},"deadlineMonotonicNanoseconds":"1"})", false },
        { "[1]", false },
        { "{", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(read_reservation(c.json).has_value(), c.accepted) << c.json;
}

// Each name goes through the reader and back through print_phase_name, so a phase mapped to the
// wrong enumerator fails here even though it was read.
TEST(PrintWire, a_phase_is_one_of_the_listed_names_exactly)
{
    for (std::string phase : { "reserved", "preparing", "prepared", "presenting", "systemReportedCompleted",
             "systemReportedCancelled", "cancelled", "expired", "failed", "unknown" }) {
        auto status = read_wire_status(R"({"version":1,"key":)" + k + R"(,"phase":")" + phase + "\"}");
        // The assertion stops the test before an empty result is dereferenced on the next line.
        ASSERT_TRUE(status) << phase;
        EXPECT_EQ(print_phase_name(status->phase), phase);
    }
    // Near misses show that matching neither folds case nor trims spaces, and that an empty name
    // is no phase.
    for (std::string phase : { "Prepared", "prepared ", "systemreportedcompleted", "" })
        EXPECT_FALSE(read_wire_status(R"({"version":1,"key":)" + k + R"(,"phase":")" + phase + "\"}")) << phase;
}

// A ticket or metadata may be absent or null, but one that is present must have the right type and
// shape. The mayHaveSubmitted flag has no default: leaving it out refuses the whole record, as
// does the string "true".
TEST(PrintWire, a_preparation_may_leave_out_or_null_its_ticket_and_metadata)
{
    std::string const metadata = std::string(R"({"byteLength":10,"sha256":")") + sha + R"(","pageCount":2})";
    struct Case {
        std::string json;
        bool accepted;
    } const cases[] = {
        { R"({"version":1,"key":)" + k + R"(,"phase":"prepared","mayHaveSubmitted":false})", true },
        { R"({"version":1,"key":)" + k + R"(,"phase":"prepared","ticket":null,"metadata":null,"mayHaveSubmitted":true})", true },
        { R"({"version":1,"key":)" + k + R"(,"phase":"prepared","ticket":"t","metadata":)" + metadata + R"(,"mayHaveSubmitted":false})", true },
        { R"({"version":1,"key":)" + k + R"(,"phase":"prepared"})", false },
        { R"({"version":1,"key":)" + k + R"(,"phase":"prepared","ticket":1,"mayHaveSubmitted":false})", false },
        { R"({"version":1,"key":)" + k + R"(,"phase":"prepared","mayHaveSubmitted":"true"})", false },
        { R"({"version":1,"key":)" + k + R"(,"phase":"prepared","metadata":{"byteLength":10,"sha256":"x"},"mayHaveSubmitted":false})", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(read_preparation(c.json).has_value(), c.accepted) << c.json;
    // Index 2 is the case that carries both a ticket and metadata. A case inserted before it would
    // shift the index and make the checks below read another record.
    auto full = read_preparation(cases[2].json);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->ticket, "t");
    EXPECT_EQ(full->metadata, (PrintMetadata { 10, sha, 2 }));
}

// Reading and limiting are separate steps. The reader takes any byteLength that fits in 64
// unsigned bits, and metadata_within_limits then decides whether the values are acceptable.
TEST(PrintWire, metadata_numbers_are_unsigned_integers)
{
    // The tail starts with a comma and closes the object, so each length is spliced in as a raw
    // JSON token; "\"1\"" therefore arrives as a string, not a number.
    std::string const tail = std::string(R"(,"sha256":")") + sha + R"(","pageCount":1})";
    EXPECT_TRUE(read_print_metadata(R"({"byteLength":33554432)" + tail));
    // This is 2^64 - 1, the largest value that is read; the list below ends with the next integer,
    // which is refused.
    EXPECT_TRUE(read_print_metadata(R"({"byteLength":18446744073709551615)" + tail));
    for (std::string length : { "-1", "1.5", "1e3", "\"1\"", "18446744073709551616" })
        EXPECT_FALSE(read_print_metadata(R"({"byteLength":)" + length + tail)) << length;
    // Both upper limits are inclusive: 33554432 bytes and 1000 pages pass together, and one more
    // of either fails.
    EXPECT_TRUE(metadata_within_limits(PrintMetadata { 33554432, sha, 1000 }));
    EXPECT_FALSE(metadata_within_limits(PrintMetadata { 33554433, sha, 1 }));
    EXPECT_FALSE(metadata_within_limits(PrintMetadata { 1, sha, 1001 }));
    EXPECT_FALSE(metadata_within_limits(PrintMetadata { 0, sha, 1 }));
    // Replacing one character keeps the length at 64, so only the uppercase digit can cause the
    // refusal.
    EXPECT_FALSE(metadata_within_limits(PrintMetadata { 1, std::string(sha).replace(0, 1, "F"), 1 }));
}

TEST(PrintWire, a_presentation_needs_its_three_keys)
{
    // The record is read although accepted is false: the check is on whether reading succeeded,
    // not on the flag.
    EXPECT_TRUE(read_presentation(R"({"version":1,"key":)" + k + R"(,"accepted":false})"));
    EXPECT_FALSE(read_presentation(R"({"version":1,"key":)" + k + R"(,"accepted":1})"));
    EXPECT_FALSE(read_presentation(R"({"version":1,"key":)" + k + "}"));
}

// This reader tolerates keys it does not know, unlike read_reservation, but is stricter on the
// version: 2 is refused here and read there. A repeated key is still refused.
TEST(PrintWire, the_key_of_any_answer_is_read_apart_from_its_record)
{
    EXPECT_TRUE(read_print_key(R"({"version":1,"key":)" + k + R"(,"anything":[1,2]})"));
    EXPECT_FALSE(read_print_key(R"({"version":2,"key":)" + k + "}"));
    EXPECT_FALSE(read_print_key(R"({"version":1.0,"key":)" + k + "}"));
    EXPECT_FALSE(read_print_key(R"({"version":1,"key":)" + k + R"(,"key":)" + k + "}"));
    // The answer is true only for a JSON true under that name in an object; the number 1 and a
    // bare true both give false.
    EXPECT_TRUE(reads_may_have_submitted(R"({"mayHaveSubmitted":true})"));
    EXPECT_FALSE(reads_may_have_submitted(R"({"mayHaveSubmitted":1})"));
    EXPECT_FALSE(reads_may_have_submitted("true"));
}

TEST(PrintWire, a_status_receipt_writes_every_key_null_when_absent)
{
    auto const record = read_print_key(R"({"version":1,"key":)" + k + "}");
    ASSERT_TRUE(record);
    // The two empty braces are the ticket and the metadata, which must appear as null and not be
    // dropped. The whole text is compared, so the order of the keys and the lack of spaces are
    // fixed too.
    EXPECT_EQ(write_status_receipt(StatusReceipt { *record, PrintPhase::reserved, {}, {}, false, 1234 }),
        R"({"version":1,"operationId":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","generation":"0a1b2c3d-4e5f-4a6b-9c7d-8e9f0a1b2c3d","phase":"reserved","ticket":null,"metadata":null,"mayHaveSubmitted":false,"remainingMs":1234})");
    EXPECT_EQ(write_begin_receipt(BeginReceipt { *record, 179999 }),
        R"({"version":1,"operationId":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","generation":"0a1b2c3d-4e5f-4a6b-9c7d-8e9f0a1b2c3d","remainingMs":179999})");
}
