#pragma once

// What the document benchmarks share: a PDF of a given size and one timed call.

#include "framework/testing/test_app.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

// Printable filler between a PDF header and its end marker.
inline std::vector<std::uint8_t> make_pdf(std::size_t size)
{
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>("0123456789abcdefghijklmnopqrstuvwxyz \n"[i % 38]);
    std::memcpy(bytes.data(), "%PDF-1.7\n", 9);
    std::memcpy(bytes.data() + size - 6, "%%EOF\n", 6);
    return bytes;
}

// Times one command call; an answer that is not a record ends the benchmark.
inline void timed_call(benchmark::State& state, framework::testing::TestApp& app, std::string const& command, std::string payload)
{
    state.ResumeTiming();
    auto answer = app.invoke(command, std::move(payload));
    benchmark::DoNotOptimize(answer);
    state.PauseTiming();
    if (!framework::testing::json_of(answer))
        state.SkipWithError((command + " failed: " + framework::testing::outcome_of(answer)).c_str());
}

} // namespace bench
