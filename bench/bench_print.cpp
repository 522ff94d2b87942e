// The print hand-off's prepare of a 32 MiB PDF through the dispatcher, with a host
// that answers at once, beside the floor of its unavoidable steps measured in the
// same run: strict Base64 decode, SHA-256 and the PDF frame check.

#include "bench/bench_documents.hpp"
#include "bench/save_floor.hpp"
#include "codec/base64.hpp"
#include "codec/sha256.hpp"
#include "core/broker_kit/pdf_end.hpp"
#include "tests/native_print_ios/print_host_fixture.hpp"

#include <benchmark/benchmark.h>
#include <simdjson.h>


namespace {

constexpr std::size_t document_size = 32 * 1024 * 1024;

using bench::make_pdf;

void BM_print_prepare_32MiB(benchmark::State& state)
{
    print_testing::PrintHandoffApp fixture;
    auto const base64 = codec::encode_base64(make_pdf(document_size));
    for (auto _ : state) {
        state.PauseTiming();
        auto const id = core::mobile_wait::draw_v4_uuid_text();
        fixture.clock->advance(std::chrono::seconds(181)); // the last one has expired
        auto const generation = fixture.begin(id);
        std::string payload;
        payload.reserve(base64.size() + 256 + simdjson::SIMDJSON_PADDING);
        payload += fixture.step_args(id, generation, R"(,"contentBase64":")" + base64 + "\"");
        bench::timed_call(state, fixture.app, "native_ios_print_prepare", std::move(payload));
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document_size));
}
BENCHMARK(BM_print_prepare_32MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The floor: the shared document floor over a payload like the prepare's, keeping the
// document whole as the prepare does for the host (the frame check reads only the ends).
void BM_print_floor_32MiB(benchmark::State& state)
{
    auto const payload = R"({"version":1,"operationId":")" + core::mobile_wait::draw_v4_uuid_text() + R"(","generation":")"
        + core::mobile_wait::draw_v4_uuid_text() + R"(","contentBase64":")" + codec::encode_base64(make_pdf(document_size)) + "\"}";
    bench::DocumentFloor floor(bench::DocumentFloor::Room::whole);
    for (auto _ : state)
        if (!floor.check_payload(payload))
            std::abort();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document_size));
}
BENCHMARK(BM_print_floor_32MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

} // namespace
