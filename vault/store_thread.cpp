/*
 * Runs posted jobs one at a time on a detached thread. Owner and thread share one queue, whose
 * mutex guards the job list, the id counter and the stopping flag. Jobs are run and refused with
 * that mutex released, so a job that blocks holds up neither post nor withdraw.
 */
#include "vault/store_thread.hpp"

#include <algorithm>
#include <thread>

namespace vault {

StoreThread::StoreThread()
    : m_queue(std::make_shared<Queue>())
{
    // The thread gets its own shared_ptr, so the queue outlives the owner while a job is still
    // running.
    std::thread(&StoreThread::serve, m_queue).detach();
}

StoreThread::~StoreThread()
{
    std::deque<Queued> dropped;
    {
        std::lock_guard lock(m_queue->mutex);
        m_queue->stopping = true;
        dropped.swap(m_queue->jobs);
    }
    m_queue->wake.notify_one();
    // Jobs that never ran are destroyed here, outside the lock.
}

StoreThread::JobId StoreThread::post(Job job)
{
    JobId id;
    {
        std::lock_guard lock(m_queue->mutex);
        id = m_queue->next_id++;
        m_queue->jobs.emplace_back(id, std::move(job));
    }
    m_queue->wake.notify_one();
    return id;
}

bool StoreThread::withdraw(JobId id)
{
    Job withdrawn;
    {
        std::lock_guard lock(m_queue->mutex);
        auto const found = std::ranges::find(m_queue->jobs, id, &Queued::first);
        if (found == m_queue->jobs.end())
            return false;
        withdrawn = std::move(found->second);
        m_queue->jobs.erase(found);
    }
    // Destroyed outside the lock, as the job's own ends are.
    return true;
}

void StoreThread::serve(std::shared_ptr<Queue> queue)
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(queue->mutex);
            queue->wake.wait(lock, [&] { return queue->stopping || !queue->jobs.empty(); });
            if (queue->stopping)
                return;
            job = std::move(queue->jobs.front().second);
            queue->jobs.pop_front();
        }
        if (!job(Turn::run))
            continue;
        std::deque<Queued> behind;
        {
            std::lock_guard lock(queue->mutex);
            // Takes only what is queued now. If job 4 returns true while 5 and 6 wait, both are
            // refused and can no longer be withdrawn; a job 7 posted meanwhile still gets its run
            // turn.
            behind.swap(queue->jobs);
        }
        for (auto& [id, waiting] : behind)
            (void)waiting(Turn::refuse);
    }
}

} // namespace vault
