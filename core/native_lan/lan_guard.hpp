#pragma once

// The LAN and scan commands' window guards.

#include "core/native_lan/lan_error.hpp"
#include "core/native_mobile_wait/window_guard.hpp"

#include <expected>

namespace core::lan {

inline LanError lan_foreground_refusal() { return lan_error(LanErrorCode::FOREGROUND_REQUIRED); }

inline std::expected<void, LanError> check_lan_main_window(framework::Window const& window)
{
    return mobile_wait::check_main_window(window, lan_foreground_refusal());
}
inline std::expected<void, LanError> check_lan_foreground_window(framework::Window const& window)
{
    return mobile_wait::check_foreground_window(window, lan_foreground_refusal());
}

// Pass or fail only; the scan command picks its own code.
inline bool scan_window_guard(framework::Window const& window) { return window.is_main(); }
inline bool check_scan_window(framework::Window const& window) { return window.is_foreground(); }

} // namespace core::lan
