#pragma once

#include "framework/invoke.hpp"

#include <asio/awaitable.hpp>

#include <span>
#include <string_view>

namespace teacher {

// A program command: inline ones answer before the dispatcher returns; task ones
// take the whole call into a detached task on the async runtime.
struct CommandRow {
    std::string_view name;
    void (*run_inline)(framework::Invoke& call) = nullptr;
    asio::awaitable<void> (*run_task)(framework::Invoke call) = nullptr;
};

// Compares the name with each row in order, by exact equality, and runs the first
// match. Answers false, leaving the call unanswered, when no row matches.
bool dispatch(std::span<CommandRow const> table, framework::Invoke call);

// The program's command table, in comparison order.
std::span<CommandRow const> command_table();

bool invoke_dispatcher(framework::Invoke call);
// The handler object registered with the framework.
inline bool invoke_dispatcher_shim(framework::Invoke call) { return invoke_dispatcher(std::move(call)); }

} // namespace teacher
