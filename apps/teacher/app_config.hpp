#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "framework/config.hpp"

namespace teacher {

// The one HTTPS origin of the service, fixed at build time. The page policy and the
// command scopes both read it from here so that they name the identical text.
std::string_view service_origin();

// The page policy for a service origin: ten directives joined by "; ".
std::string content_security_policy(std::string_view service_origin);

// The configuration compiled into the program: identity, the one window, the security
// section, build and bundle data.
framework::AppConfig app_config();

framework::PackageInfo package_info(framework::SemVer version);

// Parses the development-server text as a URL; the error is the URL parser's message.
std::expected<void, std::string> check_dev_server_url(std::string_view text);

} // namespace teacher
