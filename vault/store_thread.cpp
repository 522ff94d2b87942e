#include "vault/store_thread.hpp"

#include <thread>
#include <utility>

namespace vault {

StoreThread::StoreThread()
    : m_queue(std::make_shared<Queue>())
{
    std::thread(&StoreThread::serve, m_queue).detach();
}

StoreThread::~StoreThread()
{
    std::deque<std::move_only_function<void()>> dropped;
    {
        std::lock_guard lock(m_queue->mutex);
        m_queue->stopping = true;
        dropped.swap(m_queue->jobs);
    }
    m_queue->wake.notify_one();
    // Jobs that never ran are destroyed here, outside the lock.
}

void StoreThread::post(std::move_only_function<void()> job)
{
    {
        std::lock_guard lock(m_queue->mutex);
        m_queue->jobs.push_back(std::move(job));
    }
    m_queue->wake.notify_one();
}

void StoreThread::serve(std::shared_ptr<Queue> queue)
{
    for (;;) {
        std::move_only_function<void()> job;
        {
            std::unique_lock lock(queue->mutex);
            queue->wake.wait(lock, [&] { return queue->stopping || !queue->jobs.empty(); });
            if (queue->stopping)
                return;
            job = std::move(queue->jobs.front());
            queue->jobs.pop_front();
        }
        job();
    }
}

} // namespace vault
