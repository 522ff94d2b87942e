#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace vault {

// The one thread on which the vault's blocking store calls run, one job at a time
// in the order they were posted, so that a store that hangs holds up only the vault
// and never a worker of the shared runtime.
//
// The thread is detached: dropping the owner asks it to end after the job at hand
// and never waits for it, so a call that hangs cannot keep the process from ending.
// A job must therefore own everything it touches.
class StoreThread {
public:
    StoreThread();
    ~StoreThread();
    StoreThread(StoreThread const&) = delete;
    StoreThread& operator=(StoreThread const&) = delete;

    void post(std::move_only_function<void()> job);

private:
    struct Queue {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::move_only_function<void()>> jobs;
        bool stopping = false;
    };

    static void serve(std::shared_ptr<Queue> queue);

    std::shared_ptr<Queue> m_queue;
};

} // namespace vault
