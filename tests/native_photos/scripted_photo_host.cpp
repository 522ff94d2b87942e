/*
 * Records the requests that reach the host and answers them at once from the script, or parks the
 * call until a test releases it. The request list and the queue of held senders share one mutex:
 * call_impl fills both, count and wait_for read the list, and release takes senders from the
 * front, so held calls are answered in the order they arrived.
 */
#include "scripted_photo_host.hpp"

#include <algorithm>

namespace photos_test {

std::size_t ScriptedPhotoHost::count(RequestKind kind) const
{
    std::lock_guard lock(m_mutex);
    return static_cast<std::size_t>(std::ranges::count_if(m_requests,
        [&](core::PhotoHostRequest const& request) { return request.index() == static_cast<std::size_t>(kind); }));
}

bool ScriptedPhotoHost::wait_for(RequestKind kind, std::size_t wanted, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] {
        return static_cast<std::size_t>(std::ranges::count_if(m_requests,
                   [&](core::PhotoHostRequest const& r) { return r.index() == static_cast<std::size_t>(kind); }))
            >= wanted;
    });
}

bool ScriptedPhotoHost::release(core::PhotoHostOutcome outcome)
{
    // Moved out of the queue under the lock but sent after it is dropped, so whatever the send
    // wakes never runs while this thread holds the mutex.
    std::optional<framework::oneshot::Sender<core::PhotoHostOutcome>> sender;
    {
        std::lock_guard lock(m_mutex);
        if (m_held.empty())
            return false;
        sender.emplace(std::move(m_held.front()));
        m_held.erase(m_held.begin());
    }
    (void)std::move(*sender).send(std::move(outcome));
    return true;
}

asio::awaitable<core::PhotoHostOutcome> ScriptedPhotoHost::call_impl(core::PhotoHostRequest request)
{
    std::optional<core::PhotoHostOutcome> answer;
    std::optional<framework::oneshot::Receiver<core::PhotoHostOutcome>> held;
    {
        // The request and its held sender become visible under one lock, so a test that waited for
        // a held request finds something to release.
        std::lock_guard lock(m_mutex);
        m_requests.push_back(request);
        answer = m_script(request);
        if (!answer) {
            auto [sender, receiver] = framework::oneshot::channel<core::PhotoHostOutcome>();
            m_held.push_back(std::move(sender));
            held.emplace(std::move(receiver));
        }
        m_changed.notify_all();
    }
    if (answer)
        co_return std::move(*answer);
    auto released = co_await held->receive();
    if (!released)
        co_return std::unexpected(core::photo_error(core::PhotoErrorCode::drainerStopped));
    co_return std::move(*released);
}

} // namespace photos_test
