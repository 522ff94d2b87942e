// Feeds the print hand-off's readers of host answers and its PDF frame check: the
// first byte picks the reader, the rest is the text. A record that is read must
// carry only keys that pass the exact canonical-id rule, and a document that passes
// the frame check must really start and end as a PDF.

#include "core/broker_kit/pdf_end.hpp"
#include "core/native_print_ios/print_ids.hpp"
#include "core/native_print_ios/print_wire.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

namespace {

void check_key(core::handoff::WireKey const& key)
{
    for (auto const& id : { key.operation_id, key.generation })
        if (id.is_nil() || !core::print_ios::parse_print_operation_id(core::mobile_wait::canonical_text(id)))
            std::abort();
}

void check_frame(std::span<std::uint8_t const> document)
{
    if (!core::broker_kit::is_handoff_pdf(document))
        return;
    std::string_view const text(reinterpret_cast<char const*>(document.data()), document.size());
    auto const end = text.rfind("%%EOF");
    if (!text.starts_with("%PDF-") || end == std::string_view::npos || text.size() - end > 1024)
        std::abort();
    if (!std::ranges::all_of(text.substr(end + 5), [](char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::string_view const text(reinterpret_cast<char const*>(data + 1), size - 1);
    switch (data[0] % 7) {
    case 0:
        if (auto record = core::print_ios::read_reservation(text))
            check_key(record->key);
        break;
    case 1:
        if (auto record = core::print_ios::read_wire_status(text))
            check_key(record->key);
        break;
    case 2:
        if (auto record = core::print_ios::read_preparation(text)) {
            check_key(record->key);
            if (core::print_ios::print_phase_name(record->phase).empty())
                std::abort();
        }
        break;
    case 3:
        if (auto record = core::print_ios::read_presentation(text))
            check_key(record->key);
        break;
    case 4:
        (void)core::print_ios::read_print_metadata(text);
        break;
    case 5:
        if (auto key = core::print_ios::read_print_key(text))
            check_key(*key);
        (void)core::print_ios::reads_may_have_submitted(text);
        break;
    default:
        check_frame(std::span(data + 1, size - 1));
        break;
    }
    return 0;
}
