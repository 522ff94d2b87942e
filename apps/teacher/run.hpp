#pragma once

#include "framework/app.hpp"
#include "framework/dialog.hpp"
#include "vault/vault.hpp"

namespace teacher {

// The builder as start-up assembles it: the broker states, the plugins in their
// order, the set-up hook and the command handler. Tests build from the same code
// and bring a scripted dialog service in place of the system's file windows, and
// may bring a credential store of their own.
framework::AppBuilder make_app_builder(framework::DialogServiceHandle dialogs,
    vault::StoreFactory credential_store = [] { return platform::make_system_credential_store(); });

// Builds the application context on a thread of its own with an 8 MiB stack and
// waits for it.
framework::AppContext build_context_on_thread();

// Start-up and the event loop; never returns.
[[noreturn]] void run();

} // namespace teacher
