#pragma once

// The six commands through which the page drives the print hand-off. Each runs as
// a task and answers a JSON record or a PrintError object.

#include "framework/command.hpp"

#include <span>

namespace core {

asio::awaitable<framework::Answer> native_ios_print_capabilities(framework::Invoke call);
asio::awaitable<framework::Answer> native_ios_print_begin(framework::Invoke call);
asio::awaitable<framework::Answer> native_ios_print_prepare(framework::Invoke call);
asio::awaitable<framework::Answer> native_ios_print_status(framework::Invoke call);
asio::awaitable<framework::Answer> native_ios_print_present(framework::Invoke call);
asio::awaitable<framework::Answer> native_ios_print_cancel(framework::Invoke call);

// The family's rows in the dispatcher's order.
std::span<framework::CommandRow const> print_handoff_command_rows();

} // namespace core
