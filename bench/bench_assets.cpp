// Serving cost of the embedded front end: every request decompresses its file anew.

#include "assets/embedded_assets.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

constexpr std::string_view k_origin = "quillarium://localhost";
constexpr std::string_view k_policy = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
                                      "img-src 'self' data: blob: https://quillarium.murvo.cn; "
                                      "media-src 'self' blob: https://quillarium.murvo.cn; font-src 'self' data:; "
                                      "connect-src 'self' ipc: http://ipc.localhost https://quillarium.murvo.cn; "
                                      "object-src 'none'; base-uri 'self'; form-action 'self'";

// The three benchmarks share this body and differ only in the path. The table and the URL are
// obtained before the loop, so the timed part is the serve_asset call and the release of its
// response.
void serve(benchmark::State& state, std::string_view path)
{
    auto const& table = teacher::embedded_asset_table();
    std::string const url = std::string(k_origin) + std::string(path);
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto response = framework::serve_asset(table, url, k_origin, k_origin, k_policy);
        // The size comes from the served body, so the rate counts decompressed bytes rather than
        // the Brotli bytes read. The last response stands for all of them, since the same URL is
        // asked for in every round.
        bytes = response.body.size();
        benchmark::DoNotOptimize(response);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["plain_bytes"] = static_cast<double>(bytes);
}

void BM_serve_index_html(benchmark::State& state) { serve(state, "/index.html"); }
// The name has to match a script in the embedded table exactly; with another name this would no
// longer time a script.
void BM_serve_module_script(benchmark::State& state) { serve(state, "/assets/e-zg1WcvEn.js"); }
// A front-end route: three misses, then the entry page with its policy.
void BM_serve_route_fallback(benchmark::State& state) { serve(state, "/classes/42"); }

BENCHMARK(BM_serve_index_html);
BENCHMARK(BM_serve_module_script);
BENCHMARK(BM_serve_route_fallback);

} // namespace
