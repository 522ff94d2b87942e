#pragma once

#include "framework/watch.hpp"

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace framework::oneshot {

// What a receiver finds when it looks without waiting.
enum class Empty { Yes };
enum class Closed { Yes };

template <class T>
struct State {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
    std::function<void()> waker;

    void wake()
    {
        if (waker)
            waker();
    }
};

template <class T>
class Receiver;

// The sending side sends at most once. Dropping it without sending closes the channel.
template <class T>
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

    // Hands the value over while the receiving side exists; otherwise the value comes
    // back to the caller, who decides how it ends. The sender is used up either way.
    std::expected<void, T> send(T value) &&
    {
        auto state = std::exchange(m_state, nullptr);
        std::lock_guard lock(state->mutex);
        state->sender_alive = false;
        if (!state->receiver_alive)
            return std::unexpected(std::move(value));
        state->value.emplace(std::move(value));
        state->wake();
        return {};
    }

    // True once the receiving side is gone.
    bool is_closed() const
    {
        std::lock_guard lock(m_state->mutex);
        return !m_state->receiver_alive;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel();

    explicit Sender(std::shared_ptr<State<T>> state)
        : m_state(std::move(state))
    {
    }

    void drop()
    {
        // The local keeps the state, and so the mutex, alive until the lock is gone.
        auto state = std::exchange(m_state, nullptr);
        if (!state)
            return;
        std::lock_guard lock(state->mutex);
        state->sender_alive = false;
        state->wake();
    }

    std::shared_ptr<State<T>> m_state;
};

// The receiving side. Dropping or closing it closes the channel; a value still
// inside is taken out and destroyed by the closing thread, outside the channel's lock.
template <class T>
class Receiver {
public:
    using value_type = T;
    using TryResult = std::variant<T, Empty, Closed>;

    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept
    {
        if (this != &other) {
            close();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ~Receiver() { close(); }

    TryResult try_receive()
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->value) {
            TryResult result(std::in_place_index<0>, std::move(*m_state->value));
            m_state->value.reset();
            return result;
        }
        if (!m_state->sender_alive || !m_state->receiver_alive)
            return Closed::Yes;
        return Empty::Yes;
    }

    // The value, or none when the channel closed without one.
    asio::awaitable<std::optional<T>> receive()
    {
        auto event = std::make_shared<WakeEvent>(co_await asio::this_coro::executor);
        auto subscription = subscribe([event] { event->notify(); });
        for (;;) {
            auto result = try_receive();
            if (result.index() == 0)
                co_return std::optional<T>(std::move(std::get<0>(result)));
            if (result.index() == 2)
                co_return std::nullopt;
            co_await event->wait();
        }
    }

    // Calls `callback` when a value arrives or the sender goes. One callback at a
    // time; it runs under the channel's lock and must not touch the channel.
    Subscription subscribe(std::function<void()> callback)
    {
        auto state = m_state;
        {
            std::lock_guard lock(state->mutex);
            state->waker = std::move(callback);
        }
        return Subscription([state] {
            std::lock_guard lock(state->mutex);
            state->waker = nullptr;
        });
    }

    void close()
    {
        if (!m_state)
            return;
        [[maybe_unused]] std::optional<T> left = [this] {
            std::lock_guard lock(m_state->mutex);
            m_state->receiver_alive = false;
            return std::exchange(m_state->value, std::nullopt);
        }();
        m_state.reset();
        // `left` is destroyed here, after the lock is gone.
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel();

    explicit Receiver(std::shared_ptr<State<T>> state)
        : m_state(std::move(state))
    {
    }

    std::shared_ptr<State<T>> m_state;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel()
{
    auto state = std::make_shared<State<T>>();
    return { Sender<T>(state), Receiver<T>(state) };
}

} // namespace framework::oneshot
