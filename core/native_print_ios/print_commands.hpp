#pragma once

// The six commands through which the page drives the print hand-off. Each runs as
// a task and answers a JSON record or a PrintError object.

#include "framework/command.hpp"

#include <array>

namespace core::print_ios {

asio::awaitable<framework::Answer> native_ios_print_capabilities(framework::Invoke& call);
asio::awaitable<framework::Answer> native_ios_print_begin(framework::Invoke& call);
asio::awaitable<framework::Answer> native_ios_print_prepare(framework::Invoke& call);
asio::awaitable<framework::Answer> native_ios_print_status(framework::Invoke& call);
asio::awaitable<framework::Answer> native_ios_print_present(framework::Invoke& call);
asio::awaitable<framework::Answer> native_ios_print_cancel(framework::Invoke& call);

// The family's rows of the program's command table.
inline constexpr std::array<framework::CommandRow, 6> print_handoff_commands { {
    { "native_ios_print_capabilities", &native_ios_print_capabilities },
    { "native_ios_print_begin", &native_ios_print_begin },
    { "native_ios_print_prepare", &native_ios_print_prepare },
    { "native_ios_print_status", &native_ios_print_status },
    { "native_ios_print_present", &native_ios_print_present },
    { "native_ios_print_cancel", &native_ios_print_cancel },
} };

} // namespace core::print_ios
