#pragma once

// The seam through which tests attach a host. Production never links it: nothing
// on this platform registers a photo host or enables a broker.

#include "core/native_photos/photo_broker.hpp"

#include <memory>

namespace core::photos::testing {

// Stores the host under the host lock and sets the enabled byte.
void register_photo_host(PhotoBroker& broker, std::shared_ptr<PhotoHost> host);

} // namespace core::photos::testing
