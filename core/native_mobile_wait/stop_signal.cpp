/*
 * Opens a watch that starts at false, so a new receiver sees no stop.
 */
#include "core/native_mobile_wait/stop_signal.hpp"

namespace core::mobile_wait {

std::pair<StopSender, StopReceiver> new_stop_signal()
{
    auto [sender, receiver] = framework::Watch<bool>::channel(false);
    return { StopSender(std::move(sender)), std::move(receiver) };
}

} // namespace core::mobile_wait
