#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <mutex>
#include <utility>

namespace framework {

struct Poisoned {};

enum class TryLockRefusal : std::uint8_t {
    Poisoned,
    WouldBlock,
};

// A holder's hold on a mutex over a value. It lets go when released or dropped and
// tells the mutex whether it leaves by an exception, so that later holders learn
// that the value may be half-updated.
template <class Mutex, class T>
class PoisoningGuard {
public:
    PoisoningGuard(PoisoningGuard&& other) noexcept
        : m_owner(std::exchange(other.m_owner, nullptr))
        , m_exceptions(other.m_exceptions)
    {
    }
    PoisoningGuard& operator=(PoisoningGuard&&) = delete;
    ~PoisoningGuard() { release(); }

    T& operator*() const { return m_owner->m_value; }
    T* operator->() const { return &m_owner->m_value; }

    // Lets go before the guard's scope ends.
    void release()
    {
        if (auto* owner = std::exchange(m_owner, nullptr))
            owner->let_go(std::uncaught_exceptions() > m_exceptions);
    }

private:
    friend Mutex;
    explicit PoisoningGuard(Mutex& owner)
        : m_owner(&owner)
        , m_exceptions(std::uncaught_exceptions())
    {
    }
    Mutex* m_owner;
    int m_exceptions;
};

// A mutex over a value. A holder that leaves by an exception marks it poisoned, so
// later holders learn that the value may be half-updated instead of trusting it.
template <class T>
class PoisonableMutex {
public:
    using Guard = PoisoningGuard<PoisonableMutex, T>;

    template <class... Args>
    explicit PoisonableMutex(Args&&... args)
        : m_value(std::forward<Args>(args)...)
    {
    }

    // Answers the guard, or Poisoned with the mutex released again.
    std::expected<Guard, Poisoned> lock()
    {
        m_mutex.lock();
        if (m_poisoned) {
            m_mutex.unlock();
            return std::unexpected(Poisoned {});
        }
        return Guard(*this);
    }

    // Answers the guard, or why not without waiting: poisoned, or held elsewhere.
    // Not from a thread that already holds it (std::mutex leaves that undefined).
    std::expected<Guard, TryLockRefusal> try_lock()
    {
        if (!m_mutex.try_lock())
            return std::unexpected(TryLockRefusal::WouldBlock);
        if (m_poisoned) {
            m_mutex.unlock();
            return std::unexpected(TryLockRefusal::Poisoned);
        }
        return Guard(*this);
    }

    // Tests use this to reach the poisoned state without throwing through a holder.
    void poison()
    {
        std::lock_guard lock(m_mutex);
        m_poisoned = true;
    }

private:
    friend Guard;
    void let_go(bool poison)
    {
        if (poison)
            m_poisoned = true;
        m_mutex.unlock();
    }

    std::mutex m_mutex;
    bool m_poisoned = false;
    T m_value;
};

} // namespace framework
