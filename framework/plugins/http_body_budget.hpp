#pragma once

// The bounds on the bodies the HTTP plugin holds: the response bodies the page has
// not read and the request bodies not yet sent each count against a budget of their
// own, for as long as they are held.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace framework::plugins::http {

// The bytes of every body held for the page, against one bound.
class BodyBudget {
public:
    explicit BodyBudget(std::size_t limit)
        : m_limit(limit)
    {
    }
    bool take(std::size_t bytes)
    {
        auto held = m_held.load();
        do {
            if (bytes > m_limit - held)
                return false;
        } while (!m_held.compare_exchange_weak(held, held + bytes));
        return true;
    }
    void give_back(std::size_t bytes) { m_held.fetch_sub(bytes); }
    std::size_t held() const { return m_held.load(); }
    std::size_t limit() const { return m_limit; }
    // The part of what is held by bodies that have arrived and wait to be read.
    std::size_t arrived() const { return m_arrived.load(); }

private:
    friend class HeldBody;

    std::size_t const m_limit;
    std::atomic<std::size_t> m_held { 0 };
    std::atomic<std::size_t> m_arrived { 0 };
};

// A body whose bytes, and the room set aside for the rest of it, count against the
// budget until it is read or freed.
class HeldBody {
public:
    HeldBody() = default;
    explicit HeldBody(BodyBudget& budget)
        : m_budget(&budget)
    {
    }
    HeldBody(HeldBody&& other) noexcept { move_from(other); }
    HeldBody& operator=(HeldBody&& other) noexcept;
    ~HeldBody() { let_go(); }

    std::size_t size() const { return m_bytes.size(); }
    std::size_t set_aside() const { return m_set_aside; }
    std::size_t held() const { return m_bytes.size() + m_set_aside; }
    // False, with nothing set aside, when the budget has no room for `bytes` more.
    bool set_aside(std::size_t bytes);
    // False, with nothing added, when the budget has no room for the bytes the room
    // set aside does not cover.
    bool append(char const* data, std::size_t length);
    // The whole body is in: the room it did not use goes back, and its bytes count
    // among the budget's arrived ones.
    void arrived();
    // The bytes, read: they no longer count.
    std::vector<std::uint8_t> take();

private:
    void let_go() { (void)take(); }
    void move_from(HeldBody& other);

    BodyBudget* m_budget = nullptr;
    bool m_arrived = false;
    std::vector<std::uint8_t> m_bytes;
    std::size_t m_set_aside = 0;
};

} // namespace framework::plugins::http
