/*
 * Checks the strict record reader by passing JSON texts through one helper that opens a record,
 * reads its fields and returns either plain values or the first refusal. The tests cover a full
 * and a minimal record, a table of faults with the exact refusal expected for each, and the limits
 * of unsigned values and arrays. Most texts come from a builder that varies only the version and
 * the middle keys; faults elsewhere are spelled out whole.
 */
#include "core/handoff/wire_record.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace core::handoff;

namespace {

RecordKeys const key_keys = { { "operationID" }, { "generation" } };

// A record shaped like the hand-off answers: a byte version, a nested key, a
// phase text, an optional nullable ticket, a nullable metadata object that must
// be present, a flag and a bounded count.
struct Read {
    std::uint8_t version = 0;
    std::string operation_id;
    std::string phase;
    std::optional<std::string> ticket;
    bool has_metadata = false;
    bool flag = false;
    std::uint64_t count = 0;
};

// Opens the record, which settles its set of keys, and only then reads the values. A key fault
// such as an unknown or missing key is therefore reported before any value fault.
WireResult<Read> read(std::string const& json)
{
    // The parser owns the document that root and the values read from it refer to, so it must live
    // until the texts have been copied into out.
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    // The made-up key text tells a parse failure apart from valid JSON that is no object: "[1]"
    // gives the same fault with an empty key.
    if (parser.parse(json).get(root))
        return std::unexpected(WireRefusal { WireFault::notAnObject, "(no JSON)" });
    auto record = WireRecord::open(root,
        { { "version" }, { "key" }, { "phase" }, { "ticket", Presence::optional }, { "metadata" }, { "flag" },
            { "count" } });
    if (!record)
        return std::unexpected(record.error());
    Read out;
    auto version = record->unsigned_byte("version");
    auto key = record->record("key", key_keys);
    // Checked before the rest because the nested record is dereferenced next. If both failed, the
    // version's refusal is the one returned.
    if (!version || !key)
        return std::unexpected(!version ? version.error() : key.error());
    auto operation_id = key->string("operationID");
    auto phase = record->string("phase");
    auto ticket = record->nullable_string("ticket");
    // Opening the nested record checks its keys, not their values: byteLength must be the only
    // key, but its value is never read here.
    auto metadata = record->nullable_record("metadata", { { "byteLength" } });
    auto flag = record->boolean("flag");
    auto count = record->unsigned_integer("count", 1, 1000);
    // Every field has been read by now; the first refusal in this order is returned, as a copy,
    // since the pointers lead into locals. With a bad ticket and a bad flag the ticket is named.
    for (auto const* refusal : { operation_id ? nullptr : &operation_id.error(), phase ? nullptr : &phase.error(),
             ticket ? nullptr : &ticket.error(), metadata ? nullptr : &metadata.error(), flag ? nullptr : &flag.error(),
             count ? nullptr : &count.error() })
        if (refusal)
            return std::unexpected(*refusal);
    out.version = *version;
    out.operation_id = *operation_id;
    out.phase = *phase;
    // Two layers: the result has already been checked for a refusal, and the optional inside is
    // empty when the ticket is absent or null.
    if (*ticket)
        out.ticket = std::string(**ticket);
    // The arrow reaches the optional inside the result, so a null metadata gives false and an
    // object gives true.
    out.has_metadata = metadata->has_value();
    out.flag = *flag;
    out.count = *count;
    return out;
}

// Both arguments are pasted in as raw JSON. A non-empty rest must end with a comma because "flag"
// follows it directly; an empty rest leaves out both ticket and metadata. A version passed with
// its own quotes becomes a JSON text.
std::string record_with(std::string const& version, std::string const& rest = R"("ticket":"t","metadata":null,)")
{
    return R"({"version":)" + version + R"(,"key":{"operationID":"o","generation":"g"},"phase":"reserved",)" + rest
        + R"("flag":true,"count":3})";
}

} // namespace

TEST(WireRecord, a_record_with_exactly_its_keys_reads_every_field)
{
    auto full = read(record_with("1", R"("ticket":"t-1","metadata":{"byteLength":4},)"));
    ASSERT_TRUE(full) << int(full.error().fault) << " " << full.error().key;
    EXPECT_EQ(full->version, 1);
    EXPECT_EQ(full->operation_id, "o");
    EXPECT_EQ(full->phase, "reserved");
    EXPECT_EQ(full->ticket, "t-1");
    EXPECT_TRUE(full->has_metadata);
    EXPECT_TRUE(full->flag);
    EXPECT_EQ(full->count, 3u);

    // 255 is the largest version a byte holds; the table below shows 256 refused as out of range.
    auto bare = read(record_with("255", R"("metadata":null,)"));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->version, 255);
    EXPECT_FALSE(bare->ticket) << "an optional key may be absent";
    EXPECT_FALSE(bare->has_metadata);
    EXPECT_FALSE(read(record_with("1", R"("ticket":null,"metadata":null,)"))->ticket) << "or null";
}

TEST(WireRecord, any_fault_refuses_the_whole_record_and_names_its_key)
{
    // Each case pairs a text with the fault and the key it must name. An integer outside the
    // range, such as 256 or -1, is outOfRange, while 1.0 and 1e0 are wrongType although their
    // value is 1. For faults in a nested record the inner key is named, such as "x" and not
    // "metadata".
    struct {
        std::string name;
        std::string json;
        WireRefusal refusal;
    } const cases[] = {
        { "not an object", "[1]", { WireFault::notAnObject, "" } },
        { "an extra key", record_with("1", R"("ticket":"t","metadata":null,"extra":0,)"), { WireFault::unknownKey, "extra" } },
        { "a repeated key", record_with("1", R"("ticket":"t","ticket":"u","metadata":null,)"), { WireFault::repeatedKey, "ticket" } },
        { "a required key missing", record_with("1", ""), { WireFault::missingKey, "metadata" } },
        { "a nullable key is still required", record_with("1", R"("ticket":"t",)"), { WireFault::missingKey, "metadata" } },
        { "version 256", record_with("256"), { WireFault::outOfRange, "version" } },
        { "version -1", record_with("-1"), { WireFault::outOfRange, "version" } },
        { "version 1.0", record_with("1.0"), { WireFault::wrongType, "version" } },
        { "version 1e0", record_with("1e0"), { WireFault::wrongType, "version" } },
        { "version as text", record_with(R"("1")"), { WireFault::wrongType, "version" } },
        { "a ticket of the wrong type", record_with("1", R"("ticket":5,"metadata":null,)"), { WireFault::wrongType, "ticket" } },
        { "metadata not an object", record_with("1", R"("metadata":[],)"), { WireFault::wrongType, "metadata" } },
        { "an unknown key inside metadata", record_with("1", R"("metadata":{"byteLength":1,"x":1},)"), { WireFault::unknownKey, "x" } },
        { "a repeated key inside the key",
            R"({"version":1,"key":{"operationID":"o","operationID":"o","generation":"g"},"phase":"p","metadata":null,"flag":true,"count":3})",
            { WireFault::repeatedKey, "operationID" } },
        { "a key that is null",
            R"({"version":1,"key":null,"phase":"p","metadata":null,"flag":true,"count":3})", { WireFault::wrongType, "key" } },
        { "a flag of 1", R"({"version":1,"key":{"operationID":"o","generation":"g"},"phase":"p","metadata":null,"flag":1,"count":3})",
            { WireFault::wrongType, "flag" } },
        { "a count below its range",
            R"({"version":1,"key":{"operationID":"o","generation":"g"},"phase":"p","metadata":null,"flag":true,"count":0})",
            { WireFault::outOfRange, "count" } },
        { "a count above its range",
            R"({"version":1,"key":{"operationID":"o","generation":"g"},"phase":"p","metadata":null,"flag":true,"count":1001})",
            { WireFault::outOfRange, "count" } },
    };
    for (auto const& c : cases) {
        auto result = read(c.json);
        // An accepted text ends the test here, because the next line may read error() only from a
        // failed result.
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.refusal) << c.name << ": " << int(result.error().fault) << " " << result.error().key;
    }
}

TEST(WireRecord, unsigned_values_span_the_whole_64_bit_range_and_array_entries_read_alike)
{
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    // get returns an error code that is zero on success, hence the negated check. The number is
    // 2^64 - 1, the largest that 64 unsigned bits hold.
    ASSERT_FALSE(parser.parse(std::string(R"({"n":18446744073709551615,"list":[["a","b"],[1]]})")).get(root));
    auto record = WireRecord::open(root, { { "n" }, { "list" } });
    ASSERT_TRUE(record);
    EXPECT_EQ(record->unsigned_integer("n"), 18446744073709551615u);
    // The upper bound is one below the value, so the same field that reads without bounds is
    // refused.
    EXPECT_FALSE(record->unsigned_integer("n", 0, 18446744073709551614u));
    auto list = record->array("list");
    ASSERT_TRUE(list);
    std::vector<bool> entries_are_text_pairs;
    for (auto entry : *list) {
        auto pair = wire_array(entry);
        // ["a","b"] has two entries and both are texts, so it gives true; [1] fails on its size
        // and its entry is never read as text.
        bool texts = pair && pair->size() == 2;
        if (texts)
            for (auto part : *pair)
                texts = texts && wire_string(part).has_value();
        entries_are_text_pairs.push_back(texts);
    }
    EXPECT_EQ(entries_are_text_pairs, (std::vector<bool> { true, false }));
    EXPECT_EQ(record->string("list").error(), (WireRefusal { WireFault::wrongType, "list" }));
}
