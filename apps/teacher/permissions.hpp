#pragma once

#include "framework/acl.hpp"
#include "framework/manifest.hpp"

#include <string>
#include <string_view>

namespace teacher {

// The permission catalogue carried in the application context: the framework's
// core and stock-plugin manifests and the program's own three.
framework::ManifestTable permission_manifests();

// The one window pattern every grant carries: the label "main" and nothing else.
std::string compile_main_window_pattern();

// The main window's capability resolved against the manifests, with the HTTP and
// opener scopes bound to the service origin.
framework::AccessTables access_tables(framework::ManifestTable const& manifests);

// The same resolution for another origin; tests point the scopes at a loopback server.
framework::AccessTables access_tables(framework::ManifestTable const& manifests, std::string_view service_origin);

} // namespace teacher
