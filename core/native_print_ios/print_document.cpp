#include "core/native_print_ios/print_document.hpp"

#include "codec/base64.hpp"
#include "codec/sha256.hpp"
#include "codec/sliced_decode.hpp"
#include "core/broker_kit/document_limits.hpp"
#include "core/broker_kit/pdf_end.hpp"
#include "core/native_print_ios/print_wire.hpp"


namespace core::print_ios {

std::optional<std::string> decode_print_document(std::string_view base64, std::vector<std::uint8_t>& buffer)
{
    if (base64.empty() || base64.size() > broker_kit::max_document_base64 || base64.size() % 4 != 0)
        return std::nullopt;
    // Room for the slices side by side, so that the buffer ends up holding the document.
    buffer.resize(codec::base64_decode_capacity(base64.size()));
    std::size_t size = 0;
    std::string digest;
    {
        codec::SlicedDecode decoding(buffer);
        auto const decoded = decoding.decode(base64, [](std::span<std::uint8_t const>) { return true; });
        // The strict decoder refuses every text that would not encode back the same.
        if (!decoded || *decoded == 0 || *decoded > broker_kit::max_document_bytes
            || !broker_kit::is_handoff_pdf(std::span(buffer.data(), *decoded)))
            return std::nullopt;
        size = *decoded;
        digest = codec::hex_lower(decoding.digest());
    }
    buffer.resize(size); // the hash has let go of it
    return digest;
}

} // namespace core::print_ios
