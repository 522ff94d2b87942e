#pragma once

#include "framework/acl.hpp"
#include "framework/assets.hpp"
#include "framework/config.hpp"
#include "framework/manifest.hpp"

#include <optional>
#include <string_view>

namespace framework {

// Everything the application carries compiled in, built once before the event loop
// exists and read-only afterwards.
struct AppContext {
    AppConfig config;
    std::optional<Icon> default_window_icon;
    PackageInfo package_info;
    AccessTables access;
    ManifestTable manifests;
    AssetTable const* assets = nullptr;
};

// The origin under which the embedded front end is served.
inline constexpr std::string_view app_origin = "quillarium://localhost";

} // namespace framework
