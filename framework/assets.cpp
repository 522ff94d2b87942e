#include "framework/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace framework {

namespace {

// Both the stream and the output move in steps of this size.
constexpr std::size_t k_step = 4096;

struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// The plain bytes of a Brotli stream, or nothing when the stream is corrupt or cut short.
std::optional<std::vector<std::uint8_t>> decompress(std::span<std::uint8_t const> stream)
{
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder)
        return std::nullopt;

    std::vector<std::uint8_t> out;
    out.reserve(stream.size());
    std::size_t offset = 0;
    while (offset < stream.size()) {
        std::size_t const chunk = std::min(k_step, stream.size() - offset);
        std::uint8_t const* next_in = stream.data() + offset;
        std::size_t available_in = chunk;
        for (;;) {
            std::size_t const produced = out.size();
            out.resize(produced + k_step);
            std::uint8_t* next_out = out.data() + produced;
            std::size_t available_out = k_step;
            auto const result = BrotliDecoderDecompressStream(
                decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
            out.resize(produced + (k_step - available_out));
            if (result == BROTLI_DECODER_RESULT_SUCCESS)
                return out;
            if (result == BROTLI_DECODER_RESULT_ERROR)
                return std::nullopt;
            if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT)
                break;
            // BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: go round with a fresh step.
        }
        std::size_t const consumed = chunk - available_in;
        if (consumed == 0)
            return std::nullopt; // a decoder that takes nothing would loop for ever
        offset += consumed;
    }
    // The input ran out before the stream's last block: a truncated stream.
    return std::nullopt;
}

} // namespace

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view key) const
{
    // Eight entries: a straight exact-match scan costs less than hashing the key.
    for (auto const& entry : entries)
        if (entry.path == key)
            return decompress(entry.brotli);
    return std::nullopt;
}

std::vector<CspHash> AssetTable::csp_hashes(std::string_view page) const
{
    std::vector<CspHash> hashes(script_hashes.begin(), script_hashes.end());
    for (auto const& own : page_hashes)
        if (own.page == page) {
            hashes.insert(hashes.end(), own.hashes.begin(), own.hashes.end());
            break;
        }
    return hashes;
}

} // namespace framework
