#include "core/native_mobile_wait/host_call_flags.hpp"

namespace core::mobile_wait {

std::shared_ptr<HostCallFlags> new_host_call_flag() { return std::make_shared<HostCallFlags>(); }

std::optional<ClaimedFlag> claim_host_call_flag(std::shared_ptr<HostCallFlags> flags, HostCallFlag flag)
{
    auto& byte = flags->bytes[static_cast<std::size_t>(flag)];
    if (flag != HostCallFlag::retireDrain)
        return ClaimedFlag::claim(std::move(flags), byte);
    return ClaimedFlag::claim(std::move(flags), byte, [](void* owner) { static_cast<HostCallFlags*>(owner)->start_owed(); });
}

void HostCallFlags::owe(OwedDrain drain)
{
    {
        std::lock_guard lock(m_owed_mutex);
        m_owed.push_back(std::move(drain));
    }
    start_owed();
}

void HostCallFlags::start_owed()
{
    // A drain starts outside the lock: it may end, and start the next, before its
    // start returns.
    for (;;) {
        OwedDrain drain;
        {
            std::lock_guard lock(m_owed_mutex);
            if (m_owed.empty())
                return;
            drain = std::move(m_owed.front());
            m_owed.pop_front();
        }
        auto const start = drain();
        if (start == DrainStart::started)
            return;
        if (start == DrainStart::dropped)
            continue;
        {
            std::lock_guard lock(m_owed_mutex);
            m_owed.push_front(std::move(drain));
        }
        // Still held: its holder starts this one when it lets go. Let go meanwhile,
        // by a holder that found nothing owed: try again.
        if (is_set(HostCallFlag::retireDrain))
            return;
    }
}

} // namespace core::mobile_wait
