#pragma once

// The scripted host of the hand-off brokers' tests. It records every request and
// answers each call by its script: at once, when the test releases it, or never.
// An error or a wrong record is a value like any other (`V` is the host's answer
// type, such as an expected reply or a JSON text), answered at once or on release.
// `factory(request)` is the `HostFactory` the waits of core/native_mobile_wait/ take.
//
//     auto host = ScriptedHost<Request, Answer>::create(Step<Answer>::held());
//     host->then(Step<Answer>::now(reply));          // the first call answers at once
//     ... start a wait with host->factory(request) ...
//     ASSERT_TRUE(host->wait_for_calls(2));
//     host->release(late_reply);                    // the oldest held call answers

#include "core/native_mobile_wait/host_task.hpp"
#include "framework/oneshot.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <variant>
#include <vector>

namespace core::handoff::testing {

// How one call is answered.
template <class V>
class Step {
public:
    static Step now(V value) { return Step(Kind::now, std::move(value)); }
    static Step held() { return Step(Kind::held, std::nullopt); }
    static Step never() { return Step(Kind::never, std::nullopt); }

private:
    template <class, class>
    friend class ScriptedHost;
    enum class Kind : std::uint8_t { now, held, never };
    Step(Kind kind, std::optional<V> value)
        : m_kind(kind)
        , m_value(std::move(value))
    {
    }
    Kind m_kind;
    std::optional<V> m_value;
};

template <class Request, class V>
class ScriptedHost : public std::enable_shared_from_this<ScriptedHost<Request, V>> {
public:
    // `fallback` answers every call past the scripted ones.
    static std::shared_ptr<ScriptedHost> create(Step<V> fallback = Step<V>::held())
    {
        return std::shared_ptr<ScriptedHost>(new ScriptedHost(std::move(fallback)));
    }

    // A host whose answer depends on the request: `answer` makes the step of every
    // call past the scripted ones. It runs under the host's lock.
    using Answerer = std::function<Step<V>(Request const&)>;
    static std::shared_ptr<ScriptedHost> create(Answerer answer)
    {
        auto host = create(Step<V>::held());
        host->m_answer = std::move(answer);
        return host;
    }

    // Scripts the next unscripted call.
    ScriptedHost& then(Step<V> step)
    {
        std::lock_guard lock(m_mutex);
        m_script.push_back(std::move(step));
        return *this;
    }

    // The host call a wait runs; the request is recorded when the call starts.
    mobile_wait::HostFactory<V> factory(Request request = {})
    {
        return [self = this->shared_from_this(), request = std::move(request)]() mutable {
            return call(self, std::move(request));
        };
    }

    // Answers the oldest held call; false when none is held.
    bool release(V value)
    {
        std::optional<framework::oneshot::Sender<V>> sender;
        {
            std::lock_guard lock(m_mutex);
            if (m_held.empty())
                return false;
            sender.emplace(std::move(m_held.front()));
            m_held.pop_front();
        }
        (void)std::move(*sender).send(std::move(value));
        return true;
    }

    // Blocks until `count` calls have started (a test thread, never a runtime one).
    bool wait_for_calls(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        std::unique_lock lock(m_mutex);
        return m_called.wait_for(lock, limit, [&] { return m_requests.size() >= count; });
    }

    // Blocks until `count` calls are held and not yet released.
    bool wait_for_held(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        std::unique_lock lock(m_mutex);
        return m_called.wait_for(lock, limit, [&] { return m_held.size() >= count; });
    }

    // Blocks until the requests so far satisfy `done`.
    bool wait_for_requests(std::function<bool(std::vector<Request> const&)> const& done,
        std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        std::unique_lock lock(m_mutex);
        return m_called.wait_for(lock, limit, [&] { return done(m_requests); });
    }

    std::vector<Request> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    std::size_t calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests.size();
    }

private:
    explicit ScriptedHost(Step<V> fallback)
        : m_fallback(std::move(fallback))
    {
    }

    // Static, so that the call's frame keeps the host alive until it answers.
    static asio::awaitable<V> call(std::shared_ptr<ScriptedHost> self, Request request)
    {
        std::optional<framework::oneshot::Receiver<V>> pending;
        std::optional<V> immediate;
        {
            std::lock_guard lock(self->m_mutex);
            Step<V> step = self->m_fallback;
            if (!self->m_script.empty()) {
                step = std::move(self->m_script.front());
                self->m_script.pop_front();
            } else if (self->m_answer) {
                step = self->m_answer(request);
            }
            self->m_requests.push_back(std::move(request));
            if (step.m_kind == Step<V>::Kind::now) {
                immediate = std::move(step.m_value);
            } else {
                auto [sender, receiver] = framework::oneshot::channel<V>();
                // A call that never answers keeps its sender here, unreleasable.
                (step.m_kind == Step<V>::Kind::held ? self->m_held : self->m_never).push_back(std::move(sender));
                pending.emplace(std::move(receiver));
            }
            self->m_called.notify_all();
        }
        if (immediate)
            co_return std::move(*immediate);
        auto value = co_await pending->receive();
        if (!value) // the senders live as long as the host, which this call keeps alive
            throw std::logic_error("scripted host dropped a held call");
        co_return std::move(*value);
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_called;
    Step<V> m_fallback;
    Answerer m_answer;
    std::deque<Step<V>> m_script;
    std::vector<Request> m_requests;
    std::deque<framework::oneshot::Sender<V>> m_held;
    std::deque<framework::oneshot::Sender<V>> m_never;
};

} // namespace core::handoff::testing
