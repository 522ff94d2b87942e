// Feeds the export and share readers with JSON, and the content check with text.
// A document or metadata that reads must write back to a record that reads the
// same; a content text that passes must be the canonical Base64 of bytes that the
// whole-document rules accept, with their length and digest, and one that fails
// must break one of those rules.

#include "codec/base64.hpp"
#include "codec/sha256.hpp"
#include "codec/utf8.hpp"
#include "core/broker_kit/document_limits.hpp"
#include "core/broker_kit/pdf_end.hpp"
#include "core/native_export/export_content.hpp"
#include "core/native_export/export_records.hpp"
#include "core/native_export/share_steps.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

template <class Read, class Write>
void round_trip(simdjson::dom::element value, Read read, Write write)
{
    auto const first = read(value);
    if (!first)
        return;
    simdjson::dom::parser parser;
    auto const again = read(parser.parse(write(*first).dump()).value());
    require(again && *again == *first);
}

void read_records(std::string_view text)
{
    simdjson::dom::parser parser;
    simdjson::dom::element value;
    if (parser.parse(text).get(value))
        return;
    round_trip(value, core::exporting::read_export_document, core::exporting::encode_export_document);
    round_trip(value, core::exporting::read_export_metadata, core::exporting::encode_export_metadata);
    (void)core::exporting::read_share_begin_request(value);
    (void)core::exporting::read_share_key_request(value);
    (void)core::exporting::read_share_present_request(value);
    (void)core::exporting::read_share_wire_status(value);
    (void)core::exporting::read_share_begin_answer(value);
    (void)core::exporting::read_share_prepare_answer(value);
    (void)core::exporting::read_share_present_answer(value);
    (void)core::exporting::read_share_key(value);
}

// The rules applied to the whole decoded document at once.
bool whole_document_passes(std::vector<std::uint8_t> const& bytes, core::exporting::DocumentKind kind)
{
    if (bytes.empty() || bytes.size() > core::broker_kit::max_document_bytes)
        return false;
    if (kind == core::exporting::DocumentKind::pdf)
        return core::broker_kit::is_handoff_pdf(bytes);
    return std::memchr(bytes.data(), 0, bytes.size()) == nullptr && codec::is_valid_utf8(bytes);
}

void check_content(std::string_view text, core::exporting::DocumentKind kind)
{
    auto const checked = core::exporting::check_export_content(text, kind);
    std::vector<std::uint8_t> bytes(codec::base64_decode_capacity(text.size()));
    auto const decoded = text.empty() ? std::nullopt : codec::decode_base64_strict(text, bytes.data());
    if (!decoded) {
        require(!checked);
        return;
    }
    bytes.resize(*decoded);
    require(codec::encode_base64(bytes) == text);
    require(checked.has_value() == whole_document_passes(bytes, kind));
    if (checked)
        require(checked->byte_length == bytes.size() && checked->sha256 == codec::sha256_hex(bytes));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::string_view const text(reinterpret_cast<char const*>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0:
        read_records(text);
        break;
    case 1:
        check_content(text, core::exporting::DocumentKind::pdf);
        break;
    default:
        check_content(text, core::exporting::DocumentKind::csv);
        break;
    }
    return 0;
}
