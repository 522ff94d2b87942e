/*
 * Refuses calls from windows other than the main one, each family with its own kind of error. The
 * overloads taking a Window pass its label to the overload taking text, where the test is made.
 * The LAN foreground check builds on the label check and adds the window's state; the two bool
 * functions keep only the outcome.
 */
#include "core/guards.hpp"

namespace core {

namespace {

// Shared by the label and state checks, so a caller cannot tell from the error which one failed.
LanError foreground_required() { return lan_error_from_code("FOREGROUND_REQUIRED"); }

} // namespace

std::expected<void, std::string> check_files_main_window(std::string_view label)
{
    if (!is_main_window_label(label))
        return std::unexpected(std::string(files_main_window_message));
    return {};
}

std::expected<void, std::string> check_files_main_window(framework::Window const& window)
{
    return check_files_main_window(window.label());
}

std::expected<void, std::string> check_print_main_window(std::string_view label)
{
    if (!is_main_window_label(label))
        return std::unexpected(std::string(print_main_window_message));
    return {};
}

std::expected<void, std::string> check_print_main_window(framework::Window const& window)
{
    return check_print_main_window(window.label());
}

std::expected<void, IdRefusal> check_export_main_window(std::string_view label)
{
    if (!is_main_window_label(label))
        return std::unexpected(IdRefusal { 1, export_invalid_request_message });
    return {};
}

std::expected<void, IdRefusal> check_export_main_window(framework::Window const& window)
{
    return check_export_main_window(window.label());
}

std::expected<void, LanError> check_lan_main_window(std::string_view label)
{
    if (!is_main_window_label(label))
        return std::unexpected(foreground_required());
    return {};
}

std::expected<void, LanError> check_lan_main_window(framework::Window const& window)
{
    return check_lan_main_window(window.label());
}

std::expected<void, LanError> check_lan_foreground_window(framework::Window const& window)
{
    // The label comes first, so another window is refused without a state query.
    if (auto label = check_lan_main_window(window); !label)
        return label;
    if (!window.is_visible().value_or(false))
        return std::unexpected(foreground_required());
    if (!window.is_focused().value_or(false))
        return std::unexpected(foreground_required());
    // Here true is the refusing answer, so a failed query counts as minimised, while the two tests
    // above default to false.
    if (window.is_minimized().value_or(true))
        return std::unexpected(foreground_required());
    return {};
}

// Tests the label alone, so a hidden or minimised main window passes.
bool scan_window_guard(framework::Window const& window) { return check_lan_main_window(window).has_value(); }

bool check_scan_window(framework::Window const& window) { return check_lan_foreground_window(window).has_value(); }

} // namespace core
