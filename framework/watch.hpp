#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/associated_executor.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace framework {

// A wake-up for one waiting task at a time that any thread may ring. A ring that
// comes while nobody waits is kept, so the next wait returns at once: the waiter
// always re-reads the state it cares about after waking, and no ring is lost.
class WakeEvent {
public:
    explicit WakeEvent(asio::any_io_executor executor)
        : m_timer(std::move(executor))
    {
    }

    void notify()
    {
        std::lock_guard lock(m_mutex);
        m_notified = true;
        m_timer.cancel();
    }

    // Returns when rung or when `until` is reached, whichever is first. A wait whose
    // task is cancelled ends with asio::error::operation_aborted thrown.
    asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point until)
    {
        std::error_code ignored;
        auto token = asio::redirect_error(asio::use_awaitable, ignored);
        co_await asio::async_initiate<decltype(token), void(std::error_code)>(
            [this, until](auto handler) {
                std::lock_guard lock(m_mutex);
                if (m_notified) {
                    m_notified = false;
                    auto executor = asio::get_associated_executor(handler, m_timer.get_executor());
                    asio::post(executor, [handler = std::move(handler)]() mutable { handler(std::error_code {}); });
                    return;
                }
                m_timer.expires_at(until);
                m_timer.async_wait(std::move(handler));
            },
            token);
        {
            std::lock_guard lock(m_mutex);
            m_notified = false;
        }
        auto const state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none)
            throw std::system_error(asio::error::operation_aborted);
    }

    asio::awaitable<void> wait() { return wait_until(std::chrono::steady_clock::time_point::max()); }

private:
    std::mutex m_mutex;
    bool m_notified = false;
    asio::steady_timer m_timer;
};

// Removes a registered callback when it goes out of scope; after that the callback
// is neither running nor going to run.
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> remove)
        : m_remove(std::move(remove))
    {
    }
    Subscription(Subscription&& other) noexcept
        : m_remove(std::exchange(other.m_remove, nullptr))
    {
    }
    Subscription& operator=(Subscription&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_remove = std::exchange(other.m_remove, nullptr);
        }
        return *this;
    }
    ~Subscription() { reset(); }

    void reset()
    {
        if (auto remove = std::exchange(m_remove, nullptr))
            remove();
    }

private:
    std::function<void()> m_remove;
};

// A channel of one value: one sender, any number of receivers. Sending replaces
// the value and wakes every receiver that waits for a change; receivers read the
// current value without consuming it.
template <class T>
class Watch {
    struct State {
        explicit State(T initial)
            : value(std::move(initial))
        {
        }

        mutable std::shared_mutex value_mutex;
        T value;
        std::uint64_t version = 0;
        bool sender_alive = true;

        // Callbacks run under this mutex, so that removing one waits for it to finish.
        std::mutex subscribers_mutex;
        std::uint64_t next_id = 0;
        std::vector<std::pair<std::uint64_t, std::function<void()>>> subscribers;

        void wake_all()
        {
            std::lock_guard lock(subscribers_mutex);
            for (auto& [id, callback] : subscribers)
                callback();
        }
    };

public:
    class Receiver;

    class Sender {
    public:
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& other) noexcept
        {
            if (this != &other) {
                drop();
                m_state = std::move(other.m_state);
            }
            return *this;
        }
        ~Sender() { drop(); }

        void send(T value)
        {
            {
                std::unique_lock lock(m_state->value_mutex);
                m_state->value = std::move(value);
                ++m_state->version;
            }
            m_state->wake_all();
        }

        Receiver subscribe() const
        {
            std::shared_lock lock(m_state->value_mutex);
            return Receiver(m_state, m_state->version);
        }

    private:
        friend class Watch;
        explicit Sender(std::shared_ptr<State> state)
            : m_state(std::move(state))
        {
        }

        void drop()
        {
            if (!m_state)
                return;
            {
                std::unique_lock lock(m_state->value_mutex);
                m_state->sender_alive = false;
            }
            m_state->wake_all();
            m_state.reset();
        }

        std::shared_ptr<State> m_state;
    };

    // One receiver is used by one task at a time; copy it to give another task its own.
    class Receiver {
    public:
        // The current value under the channel's shared lock; keep it short.
        class Ref {
        public:
            T const& operator*() const { return m_state->value; }
            T const* operator->() const { return &m_state->value; }

        private:
            friend class Receiver;
            explicit Ref(State const& state)
                : m_state(&state)
                , m_lock(state.value_mutex)
            {
            }
            State const* m_state;
            std::shared_lock<std::shared_mutex> m_lock;
        };

        Ref borrow() const { return Ref(*m_state); }

        T value() const
        {
            std::shared_lock lock(m_state->value_mutex);
            return m_state->value;
        }

        // True when a value was sent since this receiver last looked, or the sender is gone.
        bool has_changed() const
        {
            std::shared_lock lock(m_state->value_mutex);
            return m_state->version != m_seen || !m_state->sender_alive;
        }

        bool sender_alive() const
        {
            std::shared_lock lock(m_state->value_mutex);
            return m_state->sender_alive;
        }

        void mark_seen()
        {
            std::shared_lock lock(m_state->value_mutex);
            m_seen = m_state->version;
        }

        // Calls `callback` after every send and when the sender goes. The callback
        // runs on the sending thread and must not touch this channel.
        Subscription subscribe(std::function<void()> callback) const
        {
            auto state = m_state;
            std::uint64_t id;
            {
                std::lock_guard lock(state->subscribers_mutex);
                id = state->next_id++;
                state->subscribers.emplace_back(id, std::move(callback));
            }
            return Subscription([state, id] {
                std::lock_guard lock(state->subscribers_mutex);
                std::erase_if(state->subscribers, [id](auto const& entry) { return entry.first == id; });
            });
        }

        // Waits for a value this receiver has not seen and marks it seen: true. False
        // when the sender is gone and nothing new is left to see.
        asio::awaitable<bool> changed()
        {
            auto event = std::make_shared<WakeEvent>(co_await asio::this_coro::executor);
            auto subscription = subscribe([event] { event->notify(); });
            for (;;) {
                {
                    std::shared_lock lock(m_state->value_mutex);
                    if (m_state->version != m_seen) {
                        m_seen = m_state->version;
                        co_return true;
                    }
                    if (!m_state->sender_alive)
                        co_return false;
                }
                co_await event->wait();
            }
        }

    private:
        friend class Watch;
        Receiver(std::shared_ptr<State> state, std::uint64_t seen)
            : m_state(std::move(state))
            , m_seen(seen)
        {
        }

        std::shared_ptr<State> m_state;
        std::uint64_t m_seen;
    };

    static std::pair<Sender, Receiver> channel(T initial)
    {
        auto state = std::make_shared<State>(std::move(initial));
        Receiver receiver(state, 0);
        return { Sender(std::move(state)), std::move(receiver) };
    }
};

} // namespace framework
