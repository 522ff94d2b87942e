/*
 * Hands out a shared host clock whose reading is absent.
 */
#include "core/native_mobile_wait/host_clock.hpp"

namespace core::mobile_wait {

std::shared_ptr<MonotonicClock> new_no_monotonic_clock() { return std::make_shared<NoMonotonicClock>(); }

} // namespace core::mobile_wait
