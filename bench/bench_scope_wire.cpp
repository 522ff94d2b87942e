// The scope wire reader on its largest record, a 12 MiB "document" result, beside
// the floor of its unavoidable steps measured in the same run: parsing the text,
// decoding the Base64, encoding it again for the comparison and hashing the bytes.

#include "codec/base64.hpp"
#include "codec/sha256.hpp"
#include "core/native_lan/android_scope_wire.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <cstdlib>

namespace {

core::lan::ScopeReceiptKey const key {
    "3f2c8a5e-1b7d-4c9e-8f21-6a4b2d9c0e17",
    "9d1e4b7a-2c3f-4a8e-b5d6-0f9c8e7a6b51",
    "5b0c7e2a-8d4f-4e61-a3b9-c2d1e0f9a8b7",
    core::lan::WireStage::document,
};

std::string const& document_record()
{
    static std::string const text = [] {
        std::vector<std::uint8_t> bytes(12 * 1024 * 1024);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
        nlohmann::json record {
            { "version", 1 },
            { "key", { { "operationID", key.operation_id }, { "generation", key.generation } } },
            { "ticket", key.ticket },
            { "stage", "document" },
            { "jobMayHaveStarted", true },
            { "result", "ok" },
            { "payload",
                { { "status", 200 }, { "headers", nlohmann::json::array({ nlohmann::json::array({ "Content-Type", "image/jpeg" }) }) },
                    { "byteLength", bytes.size() }, { "sha256", codec::sha256_hex(bytes) },
                    { "contentBase64", codec::encode_base64(bytes) } } },
        };
        return record.dump();
    }();
    return text;
}

void read_document_record(benchmark::State& state)
{
    auto const& text = document_record();
    for (auto _ : state) {
        auto result = core::lan::decode_android_wire_result(text, key);
        if (!result)
            std::abort();
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// A delivery is read once, so the floor, like the reader, parses with a parser of its
// own into a buffer of its own each time: nothing is there to reuse.
void floor_of_the_steps(benchmark::State& state)
{
    auto const& text = document_record();
    for (auto _ : state) {
        simdjson::dom::parser parser;
        // The padded copy goes once parsed: the document keeps its strings.
        std::string_view base64
            = parser.parse(simdjson::padded_string(text))["payload"]["contentBase64"].get_string().value();
        std::vector<std::uint8_t> bytes(codec::base64_decode_capacity(base64.size()));
        auto const size = codec::decode_base64_strict(base64, bytes.data());
        bytes.resize(*size);
        benchmark::DoNotOptimize(codec::encode_base64(bytes) == base64);
        benchmark::DoNotOptimize(codec::sha256_hex(bytes));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(read_document_record)->Unit(benchmark::kMillisecond);
BENCHMARK(floor_of_the_steps)->Unit(benchmark::kMillisecond);

} // namespace
