#include "core/native_mobile_wait/host_call_flags.hpp"

namespace core {

std::shared_ptr<HostCallFlags> new_host_call_flag() { return std::make_shared<HostCallFlags>(); }

std::optional<FlagGuard> FlagGuard::claim(std::shared_ptr<HostCallFlags> flags, HostCallFlag flag)
{
    std::uint8_t expected = 0;
    if (!flags->bytes[static_cast<std::size_t>(flag)].compare_exchange_strong(expected, 1))
        return std::nullopt;
    return FlagGuard(std::move(flags), flag);
}

void FlagGuard::release()
{
    if (auto flags = std::exchange(m_flags, nullptr))
        flags->bytes[static_cast<std::size_t>(m_flag)].store(0);
}

} // namespace core
