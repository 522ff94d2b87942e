// The strict Base64 decoder on each path this CPU runs, over the 44.7 MB text of a
// 32 MiB document, beside the floor of touching the same bytes: one copy of the text.

#include "codec/base64.hpp"
#include "codec/base64_paths.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// 32 MiB encodes to 11,184,811 groups of four characters, 44,739,244 in all.
constexpr std::size_t document_bytes = 33'554'432;

std::string const& document_text()
{
    // Built on the first call and then shared, so the paths and the copy floor work on identical
    // text and encoding stays outside the loops.
    static std::string const text = [] {
        std::vector<std::uint8_t> bytes(document_bytes);
        // The product is taken before the shift, and the cast keeps its low eight bits: i = 1
        // gives 2654435761 >> 13 = 324027, stored as 187. The bytes are the same in every run.
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
        return codec::encode_base64(bytes);
    }();
    return text;
}

void BM_decode(benchmark::State& state, codec::Base64Path path)
{
    auto const& text = document_text();
    std::vector<std::uint8_t> out(codec::base64_decode_capacity(text.size()));
    for (auto _ : state) {
        auto const size = codec::decode_base64_strict_on(path, text, out.data());
        if (size != document_bytes)
            state.SkipWithError("the text did not decode");
        benchmark::DoNotOptimize(out.data());
    }
    // The rate counts Base64 characters, as the copy floor does, so the two compare directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_copy_floor(benchmark::State& state)
{
    auto const& text = document_text();
    std::vector<char> out(text.size());
    for (auto _ : state) {
        std::memcpy(out.data(), text.data(), text.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// This initializer runs before main, so the benchmarks are registered by the time the library
// looks for them.
int const registered = [] {
    for (codec::Base64Path path : codec::base64_paths_available())
        benchmark::RegisterBenchmark((std::string("BM_decode/") + codec::base64_path_name(path)).c_str(), BM_decode, path)
            ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_copy_floor", BM_copy_floor)->Unit(benchmark::kMillisecond);
    return 0;
}();

} // namespace
