// The export broker's heavy paths: the content check of a 32 MiB PDF and CSV beside
// the floor of its unavoidable work (strict decode and SHA-256, and the UTF-8 check
// for CSV) measured in the same run; a 44.7 MB prepare through the dispatcher as
// this platform answers it, with the process's peak memory during the call; and a
// whole prepare of 32 MiB handed to a host that answers at once, beside the same floor.

#include "apps/teacher/dispatcher.hpp"
#include "bench/save_floor.hpp"
#include "codec/base64.hpp"
#include "codec/sha256.hpp"
#include "codec/sliced_decode.hpp"
#include "codec/utf8.hpp"
#include "core/native_export/export_content.hpp"
#include "core/native_export/export_broker.hpp"
#include "core/native_export/export_ids.hpp"
#include "framework/testing/test_app.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <asio/awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr std::size_t document_bytes = 33'554'432;

std::vector<std::uint8_t> make_document(core::exporting::DocumentKind kind)
{
    std::string_view const line = kind == core::exporting::DocumentKind::pdf ? "0123456789 abcdefghij BT (text) Tj ET\n"
                                                                  : "20240101,张伟,92,\"备注, 第一行\"\r\n";
    std::vector<std::uint8_t> bytes;
    bytes.reserve(document_bytes);
    if (kind == core::exporting::DocumentKind::pdf)
        bytes.assign({ '%', 'P', 'D', 'F', '-', '1', '.', '7', '\n' });
    std::string_view const end = kind == core::exporting::DocumentKind::pdf ? "%%EOF\n" : "\r\n";
    while (bytes.size() + line.size() + end.size() <= document_bytes)
        bytes.insert(bytes.end(), line.begin(), line.end());
    bytes.resize(document_bytes - end.size(), ' ');
    bytes.insert(bytes.end(), end.begin(), end.end());
    return bytes;
}

std::string const& document_text(core::exporting::DocumentKind kind)
{
    static std::string const pdf = codec::encode_base64(make_document(core::exporting::DocumentKind::pdf));
    static std::string const csv = codec::encode_base64(make_document(core::exporting::DocumentKind::csv));
    return kind == core::exporting::DocumentKind::pdf ? pdf : csv;
}

void BM_check_export_content(benchmark::State& state, core::exporting::DocumentKind kind)
{
    auto const& text = document_text(kind);
    for (auto _ : state) {
        auto checked = core::exporting::check_export_content(text, kind);
        if (!checked)
            std::abort();
        benchmark::DoNotOptimize(checked);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document_bytes));
}

// A CSV's checks done in the ring: no NUL, and each slice's UTF-8 checked in place;
// a sequence cut by a slice's end is joined in a few bytes with the next slice's head.
class CsvSlices {
public:
    explicit CsvSlices(std::size_t slices)
        : m_slices_left(slices)
    {
    }

    bool take(std::span<std::uint8_t const> slice)
    {
        bool const last = --m_slices_left == 0;
        if (std::memchr(slice.data(), 0, slice.size()))
            return false;
        std::size_t start = 0;
        if (m_carried > 0) {
            std::uint8_t const lead = m_joint[0];
            std::size_t const length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            start = length > m_carried ? std::min(length - m_carried, slice.size()) : 0;
            std::memcpy(m_joint.data() + m_carried, slice.data(), start);
            if (!codec::is_valid_utf8(std::span(m_joint.data(), m_carried + start)))
                return false;
        }
        std::size_t end = slice.size();
        for (int back = 0; !last && back < 3 && end > start && (slice[end - 1] & 0xC0) == 0x80; ++back)
            --end;
        if (!last && end > start && slice[end - 1] >= 0xC0)
            --end;
        if (!codec::is_valid_utf8(slice.subspan(start, end - start)))
            return false;
        m_carried = slice.size() - end;
        std::memcpy(m_joint.data(), slice.data() + end, m_carried);
        return true;
    }

private:
    std::size_t m_slices_left;
    std::array<std::uint8_t, 8> m_joint {};
    std::size_t m_carried = 0;
};

// The floor: the shared document floor, with a CSV's checks of each slice.
void BM_floor(benchmark::State& state, core::exporting::DocumentKind kind)
{
    auto const& text = document_text(kind);
    bench::DocumentFloor floor;
    for (auto _ : state) {
        if (kind == core::exporting::DocumentKind::pdf) {
            if (!floor.check(text))
                std::abort();
            continue;
        }
        CsvSlices csv((text.size() + codec::slice_characters - 1) / codec::slice_characters);
        if (!floor.check(text, [&](std::span<std::uint8_t const> slice) { return csv.take(slice); }))
            std::abort();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document_bytes));
}

BENCHMARK_CAPTURE(BM_check_export_content, pdf_32MiB, core::exporting::DocumentKind::pdf)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_floor, pdf_32MiB, core::exporting::DocumentKind::pdf)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_check_export_content, csv_32MiB, core::exporting::DocumentKind::csv)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_floor, csv_32MiB, core::exporting::DocumentKind::csv)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Peak resident memory in KiB since the last reset.
long peak_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:"))
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

long resident_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:"))
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A prepare of the largest document through the real dispatcher, as this platform
// answers it. The payload text is built once; each call hands the harness a copy,
// of exactly its size or with the room simdjson reads past the end already there.
// An exact-size payload is copied once to gain that room.
void BM_export_prepare_44MB(benchmark::State& state, bool padded)
{
    framework::AppBuilder builder;
    builder.manage<core::exporting::ExportBrokerHandle>(std::make_shared<core::exporting::NativeExportBroker>());
    builder.invoke_handler(&teacher::invoke_dispatcher);
    framework::testing::TestApp app(std::move(builder), framework::AppContext {});
    nlohmann::json const args { { "version", 2 }, { "operationId", "3f2c6f0e-8d1b-4c2a-9e5f-1a2b3c4d5e6f" },
        { "generation", "b7e2a1c4-5d6f-4a8b-8c9d-0e1f2a3b4c5d" }, { "contentBase64", document_text(core::exporting::DocumentKind::pdf) } };
    auto const payload = args.dump();
    long peak_over_resident = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string copy;
        copy.reserve(payload.size() + (padded ? simdjson::SIMDJSON_PADDING : 0));
        copy = payload;
        reset_peak();
        auto const before = resident_kib();
        state.ResumeTiming();
        auto answer = app.invoke("native_export_prepare", std::move(copy));
        state.PauseTiming();
        peak_over_resident = std::max(peak_over_resident, peak_kib() - before);
        if (!framework::testing::error_of(answer))
            std::abort();
        state.ResumeTiming();
    }
    state.counters["payload_MB"] = static_cast<double>(payload.size()) / 1e6;
    state.counters["peak_over_start_MiB"] = static_cast<double>(peak_over_resident) / 1024.0;
}

constexpr char const* operation_id = "3f2c6f0e-8d1b-4c2a-9e5f-1a2b3c4d5e6f";
constexpr char const* generation = "b7e2a1c4-5d6f-4a8b-8c9d-0e1f2a3b4c5d";

// A host clock that always reads, as on a platform with a host.
class ReadingClock final : public core::mobile_wait::MonotonicClock {
protected:
    std::uint64_t first_unused_impl() const override { return 0; }
    std::uint64_t second_unused_impl() const override { return 0; }
    std::optional<std::uint64_t> reading_impl() const override { return 1; }
};

// A host that acknowledges every prepare at once.
class AcknowledgingHost final : public core::exporting::ExportHost {
protected:
    asio::awaitable<core::exporting::ExportHostAnswer> call_impl(core::exporting::ExportHostRequest) override
    {
        co_return core::exporting::ExportPrepareAnswer { { operation_id, generation }, true, 2 };
    }
    asio::awaitable<core::exporting::ShareHostAnswer> call_impl(core::exporting::ExportHostRequest, core::exporting::ShareStepCallback) override
    {
        co_return "";
    }
};

// A prepare of 32 MiB of PDF through the real dispatcher to a host: each round
// begins a fresh operation first (outside the timing), as a host's begin would.
void BM_export_prepare_to_host_32MiB(benchmark::State& state)
{
    core::handoff::HandoffServices services;
    services.host_clock = std::make_shared<ReadingClock>();
    auto broker = std::make_shared<core::exporting::NativeExportBroker>(
        core::exporting::ExportBrokerSettings { .platform = core::exporting::ExportPlatform::pdfAndCsv, .export_enabled = 1, .share_enabled = 1 }, services);
    **broker->host().lock() = std::make_shared<AcknowledgingHost>();
    framework::AppBuilder builder;
    builder.manage<core::exporting::ExportBrokerHandle>(broker);
    builder.invoke_handler(&teacher::invoke_dispatcher);
    framework::testing::TestApp app(std::move(builder), framework::AppContext {});
    nlohmann::json const args { { "version", 2 }, { "operationId", operation_id }, { "generation", generation },
        { "contentBase64", document_text(core::exporting::DocumentKind::pdf) } };
    auto const payload = args.dump();
    for (auto _ : state) {
        state.PauseTiming();
        if (auto current = **broker->state().lock())
            core::exporting::retire_operation(*broker, *current, core::exporting::ExportPhase::cancelled);
        auto operation = core::exporting::begin_export_operation(broker, app.app().runtime().executor(),
            *core::exporting::parse_operation_id(operation_id), {}, core::exporting::ExportFamily::exporting);
        if (!operation || !core::exporting::record_export_key(**operation,
                { *core::exporting::parse_operation_id(operation_id), *core::exporting::parse_operation_id(generation) }))
            std::abort();
        std::string copy;
        copy.reserve(payload.size() + simdjson::SIMDJSON_PADDING);
        copy = payload;
        state.ResumeTiming();
        auto answer = app.invoke("native_export_prepare", std::move(copy));
        state.PauseTiming();
        if (!framework::testing::json_of(answer))
            std::abort();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document_bytes));
}

// The floor of a whole prepare: find the content in a padded payload of 44.7 MB by
// its closing quote and the shared document floor; the payload is built before and
// released after, outside the timing, as the call's is around its answer.
void BM_prepare_floor_32MiB(benchmark::State& state)
{
    nlohmann::json const args { { "version", 2 }, { "operationId", operation_id }, { "generation", generation },
        { "contentBase64", document_text(core::exporting::DocumentKind::pdf) } };
    auto const text = args.dump();
    bench::DocumentFloor floor;
    for (auto _ : state) {
        state.PauseTiming();
        auto payload = std::make_unique<simdjson::padded_string>(text);
        state.ResumeTiming();
        if (!floor.check_payload(std::string_view(payload->data(), payload->size())))
            std::abort();
        state.PauseTiming();
        payload.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document_bytes));
}

BENCHMARK(BM_export_prepare_to_host_32MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_prepare_floor_32MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

BENCHMARK_CAPTURE(BM_export_prepare_44MB, exact_payload, false)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_export_prepare_44MB, padded_payload, true)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace
