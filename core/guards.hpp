#pragma once

// The main-window guards: only the window labelled "main" may drive a native
// operation. Each guard answers nothing on success and its family's refusal otherwise.

#include "core/lan_error.hpp"
#include "core/native_mobile_wait.hpp"
#include "framework/window.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace core {

inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view files_main_window_message = "仅 Quillarium 主窗口可执行文件操作";
inline constexpr std::string_view print_main_window_message = "仅 Quillarium 主窗口可执行打印操作";

// Byte-for-byte equality with "main": no case folding, no prefix match.
inline bool is_main_window_label(std::string_view label) { return label == main_window_label; }

std::expected<void, std::string> check_files_main_window(std::string_view label);
std::expected<void, std::string> check_files_main_window(framework::Window const& window);

std::expected<void, std::string> check_print_main_window(std::string_view label);
std::expected<void, std::string> check_print_main_window(framework::Window const& window);

// The same refusal as an export operation id that fails its rule.
std::expected<void, IdRefusal> check_export_main_window(std::string_view label);
std::expected<void, IdRefusal> check_export_main_window(framework::Window const& window);

std::expected<void, LanError> check_lan_main_window(std::string_view label);
std::expected<void, LanError> check_lan_main_window(framework::Window const& window);

// The label, then visible, focused and not minimised, asked in that order. A query
// that fails counts against the window.
std::expected<void, LanError> check_lan_foreground_window(framework::Window const& window);

// Pass or fail only; the scan command picks its own code.
bool scan_window_guard(framework::Window const& window);
bool check_scan_window(framework::Window const& window);

} // namespace core
