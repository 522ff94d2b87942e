/*
 * Decides whether a window is the main one in the foreground; a state query that fails counts
 * against it.
 */
#include "core/native_mobile_wait/window_guard.hpp"

namespace core::mobile_wait {

bool is_foreground_window(framework::Window const& window)
{
    return is_main_window_label(window.label()) && window.is_visible().value_or(false)
        && window.is_focused().value_or(false) && !window.is_minimized().value_or(true);
}

} // namespace core::mobile_wait
