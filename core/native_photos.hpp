#pragma once

#include "core/native_mobile_wait/deadline.hpp"
#include "core/native_mobile_wait/host_call_flags.hpp"
#include "core/native_mobile_wait/host_clock.hpp"

#include <memory>
#include <mutex>

namespace core {

// The native photo party. Nothing on this platform provides one.
class PhotoHost {
public:
    virtual ~PhotoHost() = default;
};

struct PhotoOperation {
    std::string operation_id;
    std::string generation;
    Deadline deadline {};
};

// The shared block behind the photos and the camera broker; the mode byte tells
// them apart (0 photos, 1 camera). A begin needs the enabled byte non-zero.
struct PhotoBrokerBlock {
    std::mutex operation_lock;
    std::shared_ptr<PhotoOperation> current;
    std::shared_ptr<MonotonicClock> clock;
    std::mutex host_lock;
    std::shared_ptr<PhotoHost> host;
    std::shared_ptr<HostCallFlags> host_call_flag;
    std::uint8_t enabled = 0;
    std::uint8_t mode = 0;
};

std::shared_ptr<PhotoBrokerBlock> new_photo_broker(std::shared_ptr<MonotonicClock> clock, std::uint8_t mode);

// Two managed types over the same block, so that each has its own registration.
struct NativePhotosBroker {
    std::shared_ptr<PhotoBrokerBlock> block;
};
struct NativeCameraBroker {
    std::shared_ptr<PhotoBrokerBlock> block;
};

} // namespace core
