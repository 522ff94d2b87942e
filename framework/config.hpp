/*
 * Holds the application's configuration as plain records: no type here parses or checks anything,
 * so a record is only as valid as whatever filled it. AppConfig owns the whole tree, while
 * PackageInfo and Icon stand beside it. Optional fields tell a key that was not given from one
 * that was, and the code that builds a window decides what absence means.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace framework {

// A window record; every field holds the value a record has when its key is absent,
// unless the application sets it.
struct WindowConfig {
    std::string label = "main";
    // Joined to the app origin with a slash by the GTK shell, so it is written without a leading
    // one.
    std::string url = "index.html";
    std::string title;
    // The GTK shell cuts sizes to whole pixels: 800.9 becomes 800.
    double width = 800.0;
    double height = 600.0;
    // The GTK shell moves the window only when both are set.
    std::optional<double> x, y;
    bool center = false;
    std::optional<double> min_width, min_height, max_width, max_height;
    std::optional<double> prevent_overflow_margin;
    // When false, the GTK shell skips the record: no window exists for it and none is counted.
    bool create = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool fullscreen = false;
    bool maximized = false;
    // A hidden window is still created and its page still loads.
    bool visible = true;
    bool focus = true;
    bool focusable = true;
    bool decorations = true;
    bool shadow = true;
    bool transparent = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool skip_taskbar = false;
    std::optional<std::string> window_classname;
    bool no_redirection_bitmap = false;
    std::optional<std::string> theme;
    enum class TitleBarStyle : std::uint8_t { Visible, Transparent, Overlay };
    TitleBarStyle title_bar_style = TitleBarStyle::Visible;
    std::optional<std::pair<double, double>> traffic_light_position;
    bool hidden_title = false;
    std::optional<std::string> tabbing_identifier;
    bool accept_first_mouse = false;
    std::optional<std::string> window_effects;
    std::optional<std::string> background_color;
    std::optional<std::string> parent;
    bool drag_drop_enabled = true;
    std::optional<std::string> user_agent;
    std::optional<std::string> additional_browser_args;
    std::optional<std::string> proxy_url;
    bool incognito = false;
    std::optional<std::string> data_directory;
    std::optional<std::string> data_store_identifier;
    bool zoom_hotkeys_enabled = false;
    bool browser_extensions_enabled = false;
    bool use_https_scheme = false;
    std::optional<bool> devtools;
    std::optional<std::string> background_throttling;
    bool javascript_disabled = false;
    bool allow_link_preview = true;
    bool disable_input_accessory_view = false;
    enum class ScrollBarStyle : std::uint8_t { Default, FluentOverlay };
    ScrollBarStyle scroll_bar_style = ScrollBarStyle::Default;
    bool limit_navigations_to_app_bound_domains = false;
    bool general_autofill_enabled = true;
    std::optional<std::string> activity_name;
    std::optional<std::string> created_by_activity_name;
    std::optional<std::string> requested_by_scene_identifier;

    // Takes in every field, also ones added later; a NaN size makes a record unequal to itself.
    bool operator==(WindowConfig const&) const = default;
};

struct SecurityConfig {
    std::string csp;
    std::vector<std::string> capabilities; // capability names enabled for the app
    bool freeze_prototype = false;
};

struct BuildConfig {
    std::string dev_url;
    std::string frontend_dist;
};

struct BundleConfig {
    std::vector<std::string> icons;
    std::string minimum_macos_version;
    std::string minimum_ios_version;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    SecurityConfig security;
    BuildConfig build;
    BundleConfig bundle;
};

// A Semantic Versioning 2.0.0 version.
struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre_release;
    std::vector<std::string> build;
    // Build metadata counts too: 1.0.0+a and 1.0.0+b differ here, though their precedence is the
    // same.
    bool operator==(SemVer const&) const = default;
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string module_name;
};

// An RGBA image, rows from top to bottom.
struct Icon {
    // Four bytes a pixel without row padding: 32 by 32 pixels need 4096 bytes.
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

} // namespace framework
