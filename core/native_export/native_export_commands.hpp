#pragma once

// The twelve export and share commands. Each takes the calling window, the broker
// and its JSON values (argument errors are the framework's and come first), then
// runs its main-window guard and its body, and returns its answer.

#include "framework/command.hpp"

#include <array>

namespace core::exporting {

asio::awaitable<framework::Answer> native_export_capabilities(framework::Invoke& call);
asio::awaitable<framework::Answer> native_export_begin(framework::Invoke& call);
asio::awaitable<framework::Answer> native_export_prepare(framework::Invoke& call);
asio::awaitable<framework::Answer> native_export_status(framework::Invoke& call);
asio::awaitable<framework::Answer> native_export_present(framework::Invoke& call);
asio::awaitable<framework::Answer> native_export_cancel(framework::Invoke& call);

asio::awaitable<framework::Answer> native_share_capabilities(framework::Invoke& call);
asio::awaitable<framework::Answer> native_share_begin(framework::Invoke& call);
asio::awaitable<framework::Answer> native_share_prepare(framework::Invoke& call);
asio::awaitable<framework::Answer> native_share_status(framework::Invoke& call);
asio::awaitable<framework::Answer> native_share_present(framework::Invoke& call);
asio::awaitable<framework::Answer> native_share_cancel(framework::Invoke& call);

// The family's rows of the program's command table, in its order.
inline constexpr std::array<framework::CommandRow, 12> native_export_commands { {
    { "native_export_capabilities", &native_export_capabilities },
    { "native_export_begin", &native_export_begin },
    { "native_export_prepare", &native_export_prepare },
    { "native_export_status", &native_export_status },
    { "native_export_present", &native_export_present },
    { "native_export_cancel", &native_export_cancel },
    { "native_share_capabilities", &native_share_capabilities },
    { "native_share_begin", &native_share_begin },
    { "native_share_prepare", &native_share_prepare },
    { "native_share_status", &native_share_status },
    { "native_share_present", &native_share_present },
    { "native_share_cancel", &native_share_cancel },
} };

} // namespace core::exporting
