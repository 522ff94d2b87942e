#pragma once

#include "framework/runtime.hpp"

#include <chrono>

namespace framework::testing {

// Returns once the runtime was, at one moment, idle: no handler running and none
// ready to run. Everything already posted, and everything that posted in turn
// without waiting on a timer or an outside event, has then run. A test calls it
// before asserting that something did not happen. Timers due later in real time
// (the waits' re-check ticks) are not waited for. False when the workers did not
// all come free within `limit` (one is stuck in a handler).
//
// Call it from a test thread, never from a runtime or main-thread handler. What is
// ready while the workers are parked runs on the calling thread, so it suits no
// runtime whose handlers block until another handler runs.
bool wait_until_idle(Runtime& runtime, std::chrono::milliseconds limit = std::chrono::seconds(10));

} // namespace framework::testing
