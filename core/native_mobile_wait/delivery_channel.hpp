#pragma once

// The one-shot channel from a host task to its waiting side: a delivered value in
// its slot, or how the host task ended without one.

#include "core/native_mobile_wait/delivery_slot.hpp"
#include "core/native_mobile_wait/wait_status.hpp"
#include "framework/oneshot.hpp"

#include <utility>
#include <variant>

namespace core::mobile_wait {

template <class V>
struct Delivered {
    DeliverySlot<V> slot;
};

// The host task ended without a value: Stopped or Expired.
struct Ended {
    WaitStatus status;
};

template <class V>
using DeliveryMessage = std::variant<Delivered<V>, Ended>;

template <class V>
using DeliverySender = framework::oneshot::Sender<DeliveryMessage<V>>;
template <class V>
using DeliveryReceiver = framework::oneshot::Receiver<DeliveryMessage<V>>;

template <class V>
std::pair<DeliverySender<V>, DeliveryReceiver<V>> new_delivery_channel()
{
    return framework::oneshot::channel<DeliveryMessage<V>>();
}

} // namespace core::mobile_wait
