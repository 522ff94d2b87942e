#pragma once

// The export and share commands' main-window guard: the same refusal as an export
// operation id that fails its rule.

#include "core/native_export/export_ids.hpp"
#include "core/native_mobile_wait/window_guard.hpp"

#include <expected>
#include <string_view>

namespace core::exporting {

inline constexpr mobile_wait::IdRefusal export_main_window_refusal { 1, export_invalid_request_message };

inline std::expected<void, mobile_wait::IdRefusal> check_export_main_window(framework::Window const& window)
{
    return mobile_wait::check_main_window(window, export_main_window_refusal);
}

} // namespace core::exporting
