#pragma once

#include "framework/assets.hpp"

namespace teacher {

// The front end as embedded when the program was built: eight Brotli streams and
// the hash sources of their scripts, in read-only data for the life of the process.
framework::AssetTable const& embedded_asset_table();

} // namespace teacher
