#pragma once

#include "framework/command.hpp"

#include <span>

namespace teacher {

// The program's command table, in comparison order: each family's rows as its
// module exports them.
std::span<framework::CommandRow const> command_table();

bool invoke_dispatcher(framework::Invoke call);
// The handler object registered with the framework.
inline bool invoke_dispatcher_shim(framework::Invoke call) { return invoke_dispatcher(std::move(call)); }

} // namespace teacher
