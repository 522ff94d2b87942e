#pragma once

#include "framework/app.hpp"

namespace teacher {

// Registers the eight broker states, each once, in their fixed order and with their
// start-up values.
void register_broker_states(framework::AppBuilder& builder);

} // namespace teacher
