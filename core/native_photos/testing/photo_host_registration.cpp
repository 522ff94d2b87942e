/*
 * Lets photo_operation_status reach a host: fills the broker's host slot, then sets enabled to 1.
 */
#include "core/native_photos/testing/photo_host_registration.hpp"

namespace core::photos::testing {

void register_photo_host(PhotoBroker& broker, std::shared_ptr<PhotoHost> host)
{
    if (auto slot = broker.host().lock())
        **slot = std::move(host);
    broker.enabled.store(1);
}

} // namespace core::photos::testing
