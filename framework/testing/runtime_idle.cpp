#include "framework/testing/runtime_idle.hpp"

#include <asio/post.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace framework::testing {

namespace {

// Holds every worker in a handler of its own until the test lets them go.
struct Parking {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t arrived = 0;
    bool released = false;

    void release()
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};

} // namespace

bool wait_until_idle(Runtime& runtime, std::chrono::milliseconds limit)
{
    auto parking = std::make_shared<Parking>();
    auto const workers = runtime.m_workers.size();
    for (std::size_t i = 0; i < workers; ++i)
        asio::post(runtime.m_context, [parking] {
            std::unique_lock lock(parking->mutex);
            ++parking->arrived;
            parking->changed.notify_all();
            parking->changed.wait(lock, [&] { return parking->released; });
        });
    {
        std::unique_lock lock(parking->mutex);
        if (!parking->changed.wait_for(lock, limit, [&] { return parking->arrived == workers; })) {
            parking->released = true;
            parking->changed.notify_all();
            return false;
        }
    }
    // No worker can pick up a handler now, so the ready ones, and those they post,
    // run here; when poll finds none ready, none is running either.
    runtime.m_context.poll();
    parking->release();
    return true;
}

} // namespace framework::testing
