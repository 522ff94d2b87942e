#pragma once

// The photo host of the tests: the hand-off toolkit's scripted host behind the
// photo host interface, with the requests counted by kind.

#include "core/handoff/testing/scripted_host.hpp"
#include "core/native_photos/photo_host.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

namespace photos_test {

// The index of the request's kind in core::photos::PhotoHostRequest.
enum class RequestKind : std::size_t { Begin = 0, Activate = 1, Status = 2, Read = 3, Cancel = 4 };

class ScriptedPhotoHost final : public core::photos::PhotoHost {
public:
    using Scripted = core::handoff::testing::ScriptedHost<core::photos::PhotoHostRequest, core::photos::PhotoHostOutcome>;
    using Step = core::handoff::testing::Step<core::photos::PhotoHostOutcome>;

    explicit ScriptedPhotoHost(Scripted::Answerer answer)
        : m_scripted(Scripted::create(std::move(answer)))
    {
    }

    std::vector<core::photos::PhotoHostRequest> requests() const { return m_scripted->requests(); }
    std::size_t count(RequestKind kind) const { return count_in(m_scripted->requests(), kind); }
    // Waits until `wanted` requests of this kind arrived.
    bool wait_for(RequestKind kind, std::size_t wanted) const
    {
        return m_scripted->wait_for_requests([&](auto const& requests) { return count_in(requests, kind) >= wanted; });
    }
    // Answers the oldest held request; false when none is held.
    bool release(core::photos::PhotoHostOutcome outcome) { return m_scripted->release(std::move(outcome)); }

private:
    static std::size_t count_in(std::vector<core::photos::PhotoHostRequest> const& requests, RequestKind kind)
    {
        return static_cast<std::size_t>(std::ranges::count_if(
            requests, [&](auto const& request) { return request.index() == static_cast<std::size_t>(kind); }));
    }

    asio::awaitable<core::photos::PhotoHostOutcome> call_impl(core::photos::PhotoHostRequest request) override
    {
        // The call keeps its factory, and with it the scripted host, until it answers.
        auto call = m_scripted->factory(std::move(request));
        co_return co_await call();
    }

    std::shared_ptr<Scripted> m_scripted;
};

} // namespace photos_test
