// Feeds page text to the readers of operation ids and generations. Checks that an
// accepted id is written back canonically as the text it came from, that the
// stricter rules accept only what the looser ones do, and that an accepted
// generation is the decimal text of its value.

#include "core/native_mobile_wait/operation_id.hpp"
#include "core/native_export/export_ids.hpp"
#include "core/native_files/native_files_generation.hpp"
#include "core/native_lan/lan_ids.hpp"
#include "core/native_photos/photo_error.hpp"
#include "core/native_print_ios/print_ids.hpp"

#include "framework/ascii.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto const any = core::mobile_wait::read_uuid(text);
    if (any && *core::mobile_wait::read_uuid(core::mobile_wait::canonical_text(*any)) != *any)
        std::abort();

    auto const id = core::exporting::parse_operation_id(text);
    auto const photo = core::photos::parse_photo_operation_id(text);
    auto const print = core::print_ios::parse_print_operation_id(text);
    auto const v4 = core::lan::parse_v4_operation_id(text);
    if (id && (id->is_nil() || core::mobile_wait::canonical_text(*id) != framework::ascii::lowered(text) || *id != *any))
        std::abort();
    if (id.has_value() != photo.has_value() || (id && *id != *photo))
        std::abort();
    if (print && (!id || core::mobile_wait::canonical_text(*print) != text))
        std::abort();
    bool const canonical_v4 = core::lan::is_canonical_v4_uuid(text);
    if (canonical_v4 && !core::mobile_wait::is_v4_operation_id(text))
        std::abort();
    if (v4 && (!canonical_v4 || !v4->has_rfc_variant() || v4->version() != 4))
        std::abort();

    if (auto const generation = core::files::parse_generation(text); generation && std::to_string(*generation) != text)
        std::abort();
    return 0;
}
