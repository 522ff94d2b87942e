#pragma once

#include "framework/invoke.hpp"

#include <expected>
#include <functional>
#include <string>

namespace framework {

class App;

// A plugin: a name that commands address as "plugin:NAME|CMD", a set-up step run
// once when the application is built, a handler that answers true when it took the
// call, and an optional step run at a normal exit.
struct Plugin {
    std::string name;
    std::function<std::expected<void, std::string>(App&)> setup;
    std::function<bool(Invoke)> handler;
    std::function<void(App&)> on_exit;
};

} // namespace framework
