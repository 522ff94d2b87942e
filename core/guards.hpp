#pragma once

// The main-window guards: only the window labelled "main" may drive a native
// operation. The guard answers nothing on success and the family's own refusal value
// otherwise; each family passes its value (a message, an id refusal, an error record).

#include "core/lan_error.hpp"
#include "core/native_export/export_ids.hpp"
#include "core/native_photos/photo_error.hpp"
#include "framework/window.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

namespace core {

inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view files_main_window_message = "仅 Quillarium 主窗口可执行文件操作";
inline constexpr std::string_view print_main_window_message = "仅 Quillarium 主窗口可执行打印操作";

// Byte-for-byte equality with "main": no case folding, no prefix match.
inline bool is_main_window_label(std::string_view label) { return label == main_window_label; }

// The label, then visible, focused and not minimised, asked in that order and no
// further than the first failure. A query that fails counts against the window.
bool is_foreground_window(framework::Window const& window);

// The one guard. `refusal` is the family's value; a family whose refusal type differs
// from what it passes (a message kept as text) names the type, and the value is
// converted only when the guard refuses.
template <class Refusal, class Value>
using RefusalOf = std::conditional_t<std::is_void_v<Refusal>, Value, Refusal>;

template <class Refusal = void, class Value>
std::expected<void, RefusalOf<Refusal, Value>> check_main_window(std::string_view label, Value const& refusal)
{
    if (!is_main_window_label(label))
        return std::unexpected(RefusalOf<Refusal, Value>(refusal));
    return {};
}

template <class Refusal = void, class Value>
std::expected<void, RefusalOf<Refusal, Value>> check_main_window(framework::Window const& window, Value const& refusal)
{
    return check_main_window<Refusal>(window.label(), refusal);
}

template <class Refusal = void, class Value>
std::expected<void, RefusalOf<Refusal, Value>> check_foreground_window(framework::Window const& window, Value const& refusal)
{
    if (!is_foreground_window(window))
        return std::unexpected(RefusalOf<Refusal, Value>(refusal));
    return {};
}

// The families' refusals.
inline constexpr IdRefusal export_main_window_refusal { 1, export_invalid_request_message };
inline PhotoError photos_main_window_refusal()
{
    return { PhotoErrorCode::invalidRequest, std::string(photo_invalid_request_message) };
}
inline LanError lan_foreground_refusal() { return lan_error_from_code("FOREGROUND_REQUIRED"); }

// The families' entry points, each one use of the guard.
inline std::expected<void, std::string> check_files_main_window(std::string_view label)
{
    return check_main_window<std::string>(label, files_main_window_message);
}
inline std::expected<void, std::string> check_files_main_window(framework::Window const& window)
{
    return check_main_window<std::string>(window, files_main_window_message);
}

inline std::expected<void, std::string> check_print_main_window(std::string_view label)
{
    return check_main_window<std::string>(label, print_main_window_message);
}
inline std::expected<void, std::string> check_print_main_window(framework::Window const& window)
{
    return check_main_window<std::string>(window, print_main_window_message);
}

// The same refusal as an export operation id that fails its rule.
inline std::expected<void, IdRefusal> check_export_main_window(std::string_view label)
{
    return check_main_window(label, export_main_window_refusal);
}
inline std::expected<void, IdRefusal> check_export_main_window(framework::Window const& window)
{
    return check_main_window(window, export_main_window_refusal);
}

inline std::expected<void, PhotoError> check_photos_main_window(std::string_view label)
{
    return check_main_window(label, photos_main_window_refusal());
}
inline std::expected<void, PhotoError> check_photos_main_window(framework::Window const& window)
{
    return check_main_window(window, photos_main_window_refusal());
}

inline std::expected<void, LanError> check_lan_main_window(std::string_view label)
{
    return check_main_window(label, lan_foreground_refusal());
}
inline std::expected<void, LanError> check_lan_main_window(framework::Window const& window)
{
    return check_main_window(window, lan_foreground_refusal());
}
inline std::expected<void, LanError> check_lan_foreground_window(framework::Window const& window)
{
    return check_foreground_window(window, lan_foreground_refusal());
}

// Pass or fail only; the scan command picks its own code.
inline bool scan_window_guard(framework::Window const& window) { return is_main_window_label(window.label()); }
inline bool check_scan_window(framework::Window const& window) { return is_foreground_window(window); }

} // namespace core
