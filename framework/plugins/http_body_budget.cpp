/*
 * Moves bytes between a body and its budget's held count: set_aside() reserves room, append()
 * turns reserved room into bytes, arrived() returns the unused rest, and take() gives back what
 * remains.
 */
#include "framework/plugins/http_body_budget.hpp"

#include <algorithm>
#include <utility>

namespace framework::plugins::http {

HeldBody& HeldBody::operator=(HeldBody&& other) noexcept
{
    if (this != &other) {
        // The old body's share must go back before m_budget is replaced, or that budget would
        // count it forever.
        let_go();
        move_from(other);
    }
    return *this;
}

bool HeldBody::set_aside(std::size_t bytes)
{
    if (!m_budget || !m_budget->take(bytes))
        return false;
    m_set_aside += bytes;
    return true;
}

bool HeldBody::append(char const* data, std::size_t length)
{
    // Only the excess is charged: with 100 bytes set aside and 130 appended, covered is 100 and
    // take(30) decides.
    auto const covered = std::min(length, m_set_aside);
    if (!m_budget || (length > covered && !m_budget->take(length - covered)))
        return false;
    m_set_aside -= covered;
    m_bytes.insert(m_bytes.end(), data, data + length);
    return true;
}

void HeldBody::arrived()
{
    if (!m_budget)
        return;
    m_budget->give_back(std::exchange(m_set_aside, 0));
    m_arrived = true;
    m_budget->m_arrived.fetch_add(m_bytes.size());
}

std::vector<std::uint8_t> HeldBody::take()
{
    auto bytes = std::exchange(m_bytes, {});
    if (!m_budget)
        return bytes;
    m_budget->give_back(bytes.size() + std::exchange(m_set_aside, 0));
    if (std::exchange(m_arrived, false))
        m_budget->m_arrived.fetch_sub(bytes.size());
    return bytes;
}

void HeldBody::move_from(HeldBody& other)
{
    m_budget = std::exchange(other.m_budget, nullptr);
    m_arrived = std::exchange(other.m_arrived, false);
    m_bytes = std::exchange(other.m_bytes, {});
    m_set_aside = std::exchange(other.m_set_aside, 0);
}

} // namespace framework::plugins::http
