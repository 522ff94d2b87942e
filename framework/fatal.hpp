#pragma once

#include <string_view>

namespace framework {

// Ends the process at once: the message goes to standard error, then the process
// aborts. Nothing is unwound and no exit handler runs.
[[noreturn]] void fatal(std::string_view message) noexcept;

} // namespace framework
