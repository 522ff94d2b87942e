/*
 * Makes a broker block with the given clock and mode, still disabled and with no host or
 * operation.
 */
#include "core/native_photos.hpp"

namespace core {

std::shared_ptr<PhotoBrokerBlock> new_photo_broker(std::shared_ptr<MonotonicClock> clock, std::uint8_t mode)
{
    auto broker = std::make_shared<PhotoBrokerBlock>();
    broker->clock = std::move(clock);
    broker->host_call_flag = new_host_call_flag();
    broker->mode = mode;
    return broker;
}

} // namespace core
