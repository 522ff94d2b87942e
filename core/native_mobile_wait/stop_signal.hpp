#pragma once

// The stop signal of a wait: one sender that can only ever send true, and any
// number of receivers.

#include "framework/watch.hpp"

#include <utility>

namespace core::mobile_wait {

using StopReceiver = framework::Watch<bool>::Receiver;

class StopSender {
public:
    void stop() { m_sender.send(true); }
    StopReceiver receiver() const { return m_sender.subscribe(); }

private:
    friend std::pair<StopSender, StopReceiver> new_stop_signal();
    explicit StopSender(framework::Watch<bool>::Sender sender)
        : m_sender(std::move(sender))
    {
    }
    framework::Watch<bool>::Sender m_sender;
};

std::pair<StopSender, StopReceiver> new_stop_signal();

inline bool stop_requested(StopReceiver const& receiver) { return *receiver.borrow(); }

} // namespace core::mobile_wait
