// Feeds the photo broker's checks of what a host delivers: the record of one file
// and the content a read carries for it. The first byte picks the mode and how the
// content relates to the record. Checks that an accepted record keeps every limit
// and has a canonical ticket, and that accepted content is exactly the bytes the
// record names: their length, digest and type signature.

#include "codec/base64.hpp"
#include "codec/sha256.hpp"
#include "core/native_photos/photo_records.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void check_record(core::photos::PhotoFile file, core::photos::PhotoMode mode)
{
    if (!core::photos::check_photo_file(file, mode))
        return;
    auto const limits = core::photos::photo_mode_limits(mode);
    if (file.index >= limits.max_pages || file.byte_length == 0 || file.byte_length > core::photos::photo_max_file_bytes
        || file.width == 0 || file.height == 0 || file.width * file.height > core::photos::photo_max_pixels)
        std::abort();
    if (file.ticket != core::mobile_wait::canonical_text(*core::mobile_wait::read_uuid(file.ticket)))
        std::abort();
}

void check_content(core::photos::PhotoFile const& file, std::string const& content)
{
    std::vector<std::uint8_t> scratch;
    if (!core::photos::photo_content_matches(file, content, scratch))
        return;
    std::vector<std::uint8_t> bytes(codec::base64_decode_capacity(content.size()));
    auto const size = codec::decode_base64_strict(content, bytes.data());
    if (!size || *size != file.byte_length)
        std::abort();
    bytes.resize(*size);
    if (codec::encode_base64(bytes) != content || codec::sha256_hex(bytes) != file.sha256)
        std::abort();
    bool const png = file.mime == "image/png" && bytes.size() >= 8 && bytes[0] == 0x89;
    bool const jpeg = file.mime == "image/jpeg" && bytes.size() >= 4 && bytes[0] == 0xFF && bytes.back() == 0xD9;
    if (!png && !jpeg)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    auto const selector = input.ConsumeIntegral<std::uint8_t>();
    auto const mode = (selector & 1) ? core::photos::PhotoMode::camera : core::photos::PhotoMode::photos;

    core::photos::PhotoFile file;
    file.ticket = input.ConsumeRandomLengthString(40);
    file.index = input.ConsumeIntegral<std::uint64_t>() % ((selector & 2) ? UINT64_MAX : 24);
    file.name = input.ConsumeRandomLengthString(20);
    file.mime = (selector & 4) ? "image/png" : input.ConsumeBool() ? "image/jpeg" : input.ConsumeRandomLengthString(12);
    file.width = input.ConsumeIntegral<std::uint64_t>() % ((selector & 8) ? UINT64_MAX : 9000);
    file.height = input.ConsumeIntegral<std::uint64_t>() % ((selector & 8) ? UINT64_MAX : 9000);
    file.byte_length = input.ConsumeIntegral<std::uint64_t>();
    file.sha256 = input.ConsumeRandomLengthString(70);
    check_record(file, mode);

    auto const rest = input.ConsumeRemainingBytes<std::uint8_t>();
    if (selector & 16) {
        // The content as the host wrote it, against a record that matches or not.
        check_content(file, std::string(rest.begin(), rest.end()));
        return 0;
    }
    // Content made from the bytes, with the record describing them, perhaps with
    // one character of the text changed.
    file.byte_length = rest.size();
    file.sha256 = codec::sha256_hex(rest);
    auto content = codec::encode_base64(rest);
    if ((selector & 32) && !content.empty())
        content[selector % content.size()] = static_cast<char>(selector >> 1);
    check_content(file, content);
    return 0;
}
