#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace core::mobile_wait {

// True while the operation a wait runs for is still its broker's current one. Shared
// by both sides of a wait and called from any task, any number of times.
class LivenessCallback {
public:
    explicit LivenessCallback(std::function<bool()> check)
        : m_check(std::make_shared<std::function<bool()> const>(std::move(check)))
    {
    }

    static LivenessCallback always_true()
    {
        return LivenessCallback([] { return true; });
    }

    bool operator()() const { return (*m_check)(); }

private:
    std::shared_ptr<std::function<bool()> const> m_check;
};

} // namespace core::mobile_wait
