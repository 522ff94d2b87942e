#pragma once

// The file commands' main-window guard and its refusal text.

#include "core/native_mobile_wait/window_guard.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace core::files {

inline constexpr std::string_view files_main_window_message = "仅 Quillarium 主窗口可执行文件操作";

inline std::expected<void, std::string> check_files_main_window(framework::Window const& window)
{
    return mobile_wait::check_main_window<std::string>(window, files_main_window_message);
}

} // namespace core::files
