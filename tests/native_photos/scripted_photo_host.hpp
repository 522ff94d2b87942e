#pragma once

// A photo host for tests: records every request and answers it with what the test
// scripted, at once, when released, or never.

#include "core/native_photos/photo_host.hpp"
#include "framework/oneshot.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace photos_test {

// The index of the request's kind in core::PhotoHostRequest.
enum class RequestKind : std::size_t { Begin = 0, Activate = 1, Status = 2, Read = 3, Cancel = 4 };

class ScriptedPhotoHost final : public core::PhotoHost {
public:
    // An answer, or none to hold the request until the test releases it.
    using Script = std::function<std::optional<core::PhotoHostOutcome>(core::PhotoHostRequest const&)>;

    explicit ScriptedPhotoHost(Script script)
        : m_script(std::move(script))
    {
    }

    void set_script(Script script)
    {
        std::lock_guard lock(m_mutex);
        m_script = std::move(script);
    }

    std::vector<core::PhotoHostRequest> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    std::size_t count(RequestKind kind) const;
    // Waits until `count` requests of this kind arrived.
    bool wait_for(RequestKind kind, std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    // Answers the oldest held request; false when none is held.
    bool release(core::PhotoHostOutcome outcome);
    std::size_t held() const
    {
        std::lock_guard lock(m_mutex);
        return m_held.size();
    }

private:
    asio::awaitable<core::PhotoHostOutcome> call_impl(core::PhotoHostRequest request) override;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    Script m_script;
    std::vector<core::PhotoHostRequest> m_requests;
    std::vector<framework::oneshot::Sender<core::PhotoHostOutcome>> m_held;
};

} // namespace photos_test
