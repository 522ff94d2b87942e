#pragma once

#include "framework/app_context.hpp"

namespace teacher {

// The application context: configuration, default window icon, package info, the
// access tables and the embedded asset table. A version or development-server text
// that does not parse ends the process.
framework::AppContext build_app_context(framework::AssetTable const& assets);

} // namespace teacher
