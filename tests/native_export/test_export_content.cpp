// The content check of a prepared document, on real PDF and CSV files.

#include "codec/base64.hpp"
#include "codec/sha256.hpp"
#include "codec/sliced_decode.hpp"
#include "core/broker_kit/document_limits.hpp"
#include "core/native_export/export_content.hpp"
#include "export_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using core::exporting::DocumentKind;

// The bytes of one slice of the decoder: where a piece of the check ends.
constexpr std::size_t slice_bytes = codec::slice_characters / 4 * 3;
using export_test::fixture;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The view built from a literal ends before its first NUL, so cases that need a zero byte add it
// as Bytes { 0 }.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Takes the first part by value and appends to that copy, so a fixture passed in stays unchanged
// for the next case.
Bytes joined(Bytes a, Bytes const& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string encoded(Bytes const& bytes) { return codec::encode_base64(bytes); }

// Encodes the bytes itself, so the base64 is well formed and only the size and content rules
// decide. Length and digest are dropped.
bool passes(Bytes const& bytes, DocumentKind kind) { return core::exporting::check_export_content(encoded(bytes), kind).has_value(); }

// A PDF of exactly `size` bytes: the fixture's head, filler, then its end.
Bytes pdf_of_size(std::size_t size, std::string_view end = "%%EOF\n")
{
    // The head takes 9 bytes and the resize fills up to the end marker, so size must cover both:
    // at least 15 with the default end. For 200000 and "%%EOF" the filler stops at 199995.
    Bytes pdf = bytes_of("%PDF-1.4\n");
    pdf.resize(size - end.size(), 'x');
    pdf.insert(pdf.end(), end.begin(), end.end());
    return pdf;
}

} // namespace

TEST(ExportContent, real_documents_pass_with_their_length_and_digest)
{
    for (auto [name, kind] : { std::pair { "one_page.pdf", DocumentKind::pdf }, std::pair { "roster.csv", DocumentKind::csv } }) {
        auto const bytes = fixture(name);
        auto const checked = core::exporting::check_export_content(encoded(bytes), kind);
        ASSERT_TRUE(checked) << name;
        EXPECT_EQ(checked->byte_length, bytes.size());
        // The digest is taken over the decoded bytes, not over the base64 text.
        EXPECT_EQ(checked->sha256, codec::sha256_hex(bytes));
    }
    EXPECT_FALSE(passes(fixture("roster.csv"), DocumentKind::pdf)) << "a CSV is no PDF";
}

TEST(ExportContent, the_pdf_rule_looks_for_the_end_marker_within_the_last_kilobyte)
{
    auto const pdf = fixture("one_page.pdf");
    struct Case {
        std::string name;
        Bytes bytes;
        bool passes;
    };
    // The window is the last 1024 bytes and must hold the whole marker. Its 5 bytes and 1019
    // spaces make exactly 1024 and pass; with 1020 spaces the first "%" falls outside. A size of
    // slice_bytes + 2 puts three bytes of the marker in one slice and two in the next, so the
    // check has to join them.
    std::vector<Case> const cases {
        { "marker then CR LF and spaces", joined(pdf, bytes_of("\r\n  \t\f ")), true },
        { "marker with trailing text", joined(pdf, bytes_of("junk")), false },
        { "no %PDF- head", joined(bytes_of(" "), pdf), false },
        { "marker ending the last 1024 bytes", pdf_of_size(200'000, "%%EOF"), true },
        { "marker just inside the window", joined(pdf_of_size(200'000, "%%EOF"), Bytes(1019, ' ')), true },
        { "marker beyond the window behind white space", joined(pdf_of_size(200'000, "%%EOF"), Bytes(1020, ' ')), false },
        { "marker beyond the window behind text", joined(pdf_of_size(5000, "%%EOF"), Bytes(1024, 'x')), false },
        { "marker across a decoding piece", pdf_of_size(slice_bytes + 2, "%%EOF"), true },
        { "the head alone", bytes_of("%PDF-"), false },
        { "head and marker only", bytes_of("%PDF-%%EOF"), true },
    };
    for (auto const& c : cases)
        EXPECT_EQ(passes(c.bytes, DocumentKind::pdf), c.passes) << c.name;
}

TEST(ExportContent, the_csv_rule_takes_utf8_text_without_nul)
{
    auto const csv = fixture("roster.csv");
    // A three-byte character split across the decoder's slices.
    Bytes split(slice_bytes - 1, 'a');
    // One byte of the character ends the first slice and its other two open the second, so the
    // UTF-8 state must carry over between slices.
    auto const han = bytes_of("张");
    split.insert(split.end(), han.begin(), han.end());
    struct Case {
        std::string name;
        Bytes bytes;
        bool passes;
    };
    // The bad sequences are added to a valid file, so each fails for its own reason alone. In the
    // last row the character breaks off just after the slice border, where 'a' stands in place of
    // its third byte.
    std::vector<Case> const cases {
        { "a character across a piece", split, true },
        { "NUL", joined(csv, Bytes { 0 }), false },
        { "overlong slash", joined(csv, Bytes { 0xC0, 0xAF }), false },
        { "surrogate", joined(csv, Bytes { 0xED, 0xA0, 0x80 }), false },
        { "beyond U+10FFFF", joined(csv, Bytes { 0xF4, 0x90, 0x80, 0x80 }), false },
        { "truncated at the end", joined(csv, Bytes { 0xE5, 0xBC }), false },
        { "lone continuation", joined(Bytes { 0x80 }, csv), false },
        { "truncated across a piece", joined(Bytes(slice_bytes - 1, 'a'), Bytes { 0xE5, 0xBC, 'a' }), false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(passes(c.bytes, DocumentKind::csv), c.passes) << c.name;
}

TEST(ExportContent, only_canonical_base64_of_one_byte_to_32_mib_passes)
{
    auto const csv = encoded(bytes_of("a,b\n"));
    struct Case {
        std::string name;
        std::string text;
        bool passes;
    };
    auto const at_piece = std::string(codec::slice_characters, 'A');
    // In the padding row, "YQ==" fills the first slice exactly and "YWJj" begins the second. Each
    // slice would be valid alone, so the check must know that padding may end only the last one.
    // The all-'A' text is valid base64 for zero bytes, and it is the CSV rule that refuses it.
    std::vector<Case> const cases {
        { "canonical", csv, true },
        { "empty", "", false },
        { "padding removed", csv.substr(0, csv.find('=')), false },
        { "line break", csv.substr(0, 4) + "\n" + csv.substr(4), false },
        { "non-zero trailing bits", "YR==", false },
        { "URL alphabet", "-_-_", false },
        // Padding in the middle of the text, where an earlier piece of the decoder ends.
        { "padding inside", std::string(codec::slice_characters - 4, 'Y') + "YQ==" + "YWJj", false },
        { "NUL bytes in a CSV", at_piece, false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(core::exporting::check_export_content(c.text, DocumentKind::csv).has_value(), c.passes) << c.name;
}

TEST(ExportContent, the_size_bounds_are_44739244_characters_and_33554432_bytes)
{
    // 33554432 bytes encode to exactly 44739244 characters.
    auto largest = pdf_of_size(33'554'432);
    auto const text = encoded(largest);
    // 33554432 is 3 × 11184810 + 2, which gives 11184811 groups of four characters, or 44739244.
    ASSERT_EQ(text.size(), core::broker_kit::max_document_base64);
    auto const checked = core::exporting::check_export_content(text, DocumentKind::pdf);
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->byte_length, 33'554'432u);
    EXPECT_EQ(checked->sha256, codec::sha256_hex(largest));

    EXPECT_FALSE(core::exporting::check_export_content(text + "A", DocumentKind::pdf)) << "44739245 characters";
    // 33554433 bytes fill those same 11184811 groups, so the text is no longer than before and the
    // character limit cannot catch it. The decoded bytes must be counted. A newline after the
    // marker is allowed, which leaves the size as the only reason to refuse.
    largest.push_back('\n');
    EXPECT_FALSE(core::exporting::check_export_content(encoded(largest), DocumentKind::pdf)) << "one byte more";
}
