#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace vault {

// The one thread on which the vault's blocking store calls run, one job at a time
// in the order they were posted, so that a store that hangs holds up only the vault
// and never a worker of the shared runtime.
//
// A store that did not answer one job (its call timed out, or there was no keyring)
// would keep every job queued behind it waiting as long in turn: those jobs are told
// to answer without the store instead.
//
// The thread is detached: dropping the owner asks it to end after the job at hand
// and never waits for it, so a call that hangs cannot keep the process from ending.
// A job must therefore own everything it touches.
class StoreThread {
public:
    enum class Turn : std::uint8_t {
        run,    // make the store calls
        refuse, // answer as a store that is unavailable, without touching it
    };
    // Answers true when its store calls found the store unavailable.
    using Job = std::move_only_function<bool(Turn)>;
    using JobId = std::uint64_t;

    StoreThread();
    ~StoreThread();
    StoreThread(StoreThread const&) = delete;
    StoreThread& operator=(StoreThread const&) = delete;

    JobId post(Job job);
    // Takes out a job that has not been started, which then never runs; false once
    // it has been started.
    bool withdraw(JobId id);

private:
    using Queued = std::pair<JobId, Job>;
    struct Queue {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<Queued> jobs;
        JobId next_id = 0;
        bool stopping = false;
    };

    static void serve(std::shared_ptr<Queue> queue);

    std::shared_ptr<Queue> m_queue;
};

} // namespace vault
