#pragma once

// A mutex over a value for tasks that must not hold a worker while they wait: one
// that finds it held takes a turn at the end of a line and is woken when the lock
// reaches it. Whoever lets the lock go hands it to the oldest turn in line, so it
// is never free while someone waits, and the line keeps the order in which the
// turns were taken. A turn can be taken on one thread and waited for later in a
// task, so a call keeps the place of the moment it came. A holder that leaves by an
// exception poisons it, as with PoisonableMutex.

#include "framework/poisonable_mutex.hpp"
#include "framework/watch.hpp"

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace framework {

template <class T>
class AsyncMutex {
    struct Place {
        bool owns = false; // the lock is held for this turn
        std::shared_ptr<WakeEvent> wake; // set once the turn is waited for
    };
    using Line = std::list<Place>;

public:
    using Guard = PoisoningGuard<AsyncMutex, T>;

    // The lock, or Poisoned, as a turn gets it.
    using Handed = std::expected<Guard, Poisoned>;

    // A place in the line. Dropped before it got the lock, it leaves the line; dropped
    // while the lock is held for it, it hands the lock on.
    class Turn {
    public:
        Turn(Turn&& other) noexcept
            : m_owner(std::exchange(other.m_owner, nullptr))
            , m_place(other.m_place)
        {
        }
        Turn& operator=(Turn&&) = delete;
        ~Turn()
        {
            if (m_owner)
                m_owner->leave(m_place);
        }

        // The lock now when it is this turn's already (it was free and nobody was
        // in line when the turn was taken, or it has been handed on since); none
        // while others are before it.
        std::optional<Handed> try_now()
        {
            std::lock_guard book(m_owner->m_book);
            if (m_owner->m_poisoned)
                return Handed(std::unexpected(Poisoned {}));
            if (!m_place->owns)
                return std::nullopt;
            return Handed(take_locked());
        }

        // Waits for the lock without holding a thread.
        static asio::awaitable<Handed> wait(Turn turn)
        {
            // A turn that holds the lock already needs no event to be woken by.
            if (auto now = turn.try_now())
                co_return std::move(*now);
            auto wake = std::make_shared<WakeEvent>(co_await asio::this_coro::executor);
            {
                std::lock_guard book(turn.m_owner->m_book);
                turn.m_place->wake = wake;
            }
            for (;;) {
                if (auto now = turn.try_now())
                    co_return std::move(*now);
                co_await wake->wait();
            }
        }

    private:
        friend class AsyncMutex;
        Turn(AsyncMutex& owner, typename Line::iterator place)
            : m_owner(&owner)
            , m_place(place)
        {
        }

        // Under the book: the lock is held for this turn, which now leaves the line.
        Guard take_locked()
        {
            auto* owner = std::exchange(m_owner, nullptr);
            owner->m_line.erase(m_place);
            return Guard(*owner);
        }

        AsyncMutex* m_owner;
        typename Line::iterator m_place;
    };

    template <class... Args>
    explicit AsyncMutex(Args&&... args)
        : m_value(std::forward<Args>(args)...)
    {
    }
    AsyncMutex(AsyncMutex const&) = delete;
    AsyncMutex& operator=(AsyncMutex const&) = delete;

    // A place at the end of the line, taken now; the lock is the turn's at once when
    // it is free.
    Turn take_turn()
    {
        std::lock_guard book(m_book);
        return take_turn_locked();
    }

    // A place at the end of the line only when the lock is held or others wait: a
    // caller that finds it free keeps no place and asks when it needs the lock.
    std::optional<Turn> take_turn_if_busy()
    {
        std::lock_guard book(m_book);
        if (!m_held || m_poisoned)
            return std::nullopt;
        return take_turn_locked();
    }

    // Waits for the lock behind every turn taken before this call.
    asio::awaitable<Handed> lock() { return Turn::wait(take_turn()); }

    // Tests use this to reach the poisoned state without throwing through a holder.
    void poison()
    {
        std::lock_guard book(m_book);
        m_poisoned = true;
        wake_all_locked();
    }

private:
    friend Guard;

    Turn take_turn_locked()
    {
        auto place = m_line.emplace(m_line.end());
        if (!m_held && !m_poisoned) {
            m_held = true;
            place->owns = true;
        }
        return Turn(*this, place);
    }

    void let_go(bool poison)
    {
        std::lock_guard book(m_book);
        if (poison) {
            m_poisoned = true;
            m_held = false;
            wake_all_locked();
            return;
        }
        hand_on_locked();
    }

    void leave(typename Line::iterator place)
    {
        std::lock_guard book(m_book);
        bool const owned = place->owns;
        m_line.erase(place);
        if (owned && !m_poisoned)
            hand_on_locked();
    }

    // The lock goes to the oldest turn, or is free when nobody is in line.
    void hand_on_locked()
    {
        if (m_line.empty()) {
            m_held = false;
            return;
        }
        auto& next = m_line.front();
        next.owns = true;
        if (next.wake)
            next.wake->notify();
    }

    // Every waiting turn learns that the lock is poisoned.
    void wake_all_locked()
    {
        for (auto& place : m_line)
            if (place.wake)
                place.wake->notify();
    }

    std::mutex m_book; // held only to read and change the line, never by a holder
    bool m_held = false;
    bool m_poisoned = false;
    Line m_line;
    T m_value;
};

} // namespace framework
