#include "core/native_mobile_wait/wait_patterns.hpp"

#include "framework/runtime.hpp"

#include <asio/co_spawn.hpp>

#include <benchmark/benchmark.h>

#include <future>

namespace {

using namespace core;
using namespace core::mobile_wait;

// One check of a live wait: two stop reads, two clock reads, one liveness call.
void bm_wait_state_check(benchmark::State& state)
{
    auto [stop, receiver] = new_stop_signal();
    auto clock = platform::system_monotonic_clock();
    auto const deadline = deadline_after(*clock, std::chrono::seconds(60));
    auto const liveness = LivenessCallback::always_true();
    for (auto _ : state)
        benchmark::DoNotOptimize(wait_state_check(receiver, deadline, liveness, *clock));
}
BENCHMARK(bm_wait_state_check);

asio::awaitable<int> answer_at_once() { co_return 7; }

// A whole host call awaited in place whose host answers at once: the checks, the
// flag, the channel, the spawned host task and the waiting side.
void bm_full_wait(benchmark::State& state)
{
    framework::Runtime runtime(static_cast<unsigned>(state.range(0)));
    auto flags = new_host_call_flag();
    auto clock = platform::system_monotonic_clock();
    for (auto _ : state) {
        std::promise<WaitOutcome<int>> done;
        auto future = done.get_future();
        asio::co_spawn(runtime.executor(),
            host_call_wait<int>(WaitSetup { flags, deadline_after(*clock, std::chrono::seconds(60)),
                                    LivenessCallback::always_true(), clock },
                [] { return answer_at_once(); }, std::nullopt),
            [&done](std::exception_ptr, WaitOutcome<int> outcome) { done.set_value(outcome); });
        auto outcome = future.get();
        if (!outcome)
            state.SkipWithError("the wait did not deliver");
        benchmark::DoNotOptimize(outcome);
    }
}
BENCHMARK(bm_full_wait)->Arg(1)->Arg(4)->UseRealTime();

constexpr int batch = 100;

asio::awaitable<int> run_batch(std::shared_ptr<HostCallFlags> flags, ClockHandle clock)
{
    int delivered = 0;
    for (int i = 0; i < batch; ++i) {
        // Named, not a braced temporary inside the co_await: see WaitSetup.
        WaitSetup setup { flags, deadline_after(*clock, std::chrono::seconds(60)), LivenessCallback::always_true(), clock };
        auto outcome = co_await host_call_wait<int>(std::move(setup), [] { return answer_at_once(); }, std::nullopt);
        delivered += outcome.has_value();
    }
    co_return delivered;
}

// The same wait started from a task already on the runtime, as a command's task
// does, without the benchmark thread's hand-off in each measurement.
void bm_full_wait_in_task(benchmark::State& state)
{
    framework::Runtime runtime(static_cast<unsigned>(state.range(0)));
    auto flags = new_host_call_flag();
    auto clock = platform::system_monotonic_clock();
    for (auto _ : state) {
        std::promise<int> done;
        auto future = done.get_future();
        asio::co_spawn(runtime.executor(), run_batch(flags, clock), [&done](std::exception_ptr, int n) { done.set_value(n); });
        if (future.get() != batch)
            state.SkipWithError("a wait did not deliver");
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(bm_full_wait_in_task)->Arg(1)->Arg(4)->UseRealTime();

} // namespace
