#pragma once

// The print commands' main-window guard and its refusal text.

#include "core/native_mobile_wait/window_guard.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace core::desktop_print {

inline constexpr std::string_view print_main_window_message = "仅 Quillarium 主窗口可执行打印操作";

inline std::expected<void, std::string> check_print_main_window(framework::Window const& window)
{
    return mobile_wait::check_main_window<std::string>(window, print_main_window_message);
}

} // namespace core::desktop_print
