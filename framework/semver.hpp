#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "framework/config.hpp"

namespace framework {

// Reads a Semantic Versioning 2.0.0 version: MAJOR.MINOR.PATCH, then an optional
// "-" pre-release list and an optional "+" build-metadata list. Anything the grammar
// does not allow, including trailing text, is an error.
std::expected<SemVer, std::string> parse_semver(std::string_view text);

} // namespace framework
