#pragma once

#include "framework/command.hpp"

#include <span>

namespace teacher {

// The program's command table, in comparison order: each family's rows as its
// module exports them.
std::span<framework::CommandRow const> command_table();

// The program's handler, registered with the framework.
bool invoke_dispatcher(framework::Invoke call);

} // namespace teacher
