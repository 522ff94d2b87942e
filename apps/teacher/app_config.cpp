/*
 * Supplies the program's fixed identity and settings, and checks one of them.
 * content_security_policy splices the service origin into the page policy, and app_config places
 * that policy in the security section beside the window, build and bundle data. The version and
 * development-server URL are plain text here; build_app_context parses both at start-up and ends
 * the process if either is malformed.
 */
#include "apps/teacher/app_config.hpp"

#include <array>
#include <memory>
#include <utility>

#include <curl/curl.h>

#ifndef QUILL_SERVICE_ORIGIN
#error "QUILL_SERVICE_ORIGIN must name the service's HTTPS origin"
#endif

namespace teacher {

std::string_view service_origin()
{
    return QUILL_SERVICE_ORIGIN;
}

std::string content_security_policy(std::string_view origin)
{
    std::string const o(origin);
    // The size must match the list: a spare slot would be an empty string and leave a stray
    // separator in the policy. Only the image, media and connection directives take the origin.
    std::array<std::string, 10> const directives {
        "default-src 'self'",
        "script-src 'self'",
        "style-src 'self' 'unsafe-inline'",
        "img-src 'self' data: blob: " + o,
        "media-src 'self' blob: " + o,
        "font-src 'self' data:",
        "connect-src 'self' ipc: http://ipc.localhost " + o,
        "object-src 'none'",
        "base-uri 'self'",
        "form-action 'self'",
    };
    std::string policy;
    for (auto const& d : directives) {
        // The separator goes in front of each directive but the first, so the policy neither
        // starts nor ends with one.
        if (!policy.empty())
            policy += "; ";
        policy += d;
    }
    return policy;
}

framework::AppConfig app_config()
{
    framework::WindowConfig window;
    // The permission grants name this label through compile_main_window_pattern, so change both
    // together.
    window.label = "main";
    window.url = "index.html";
    window.title = "Quillarium Teacher";
    window.width = 1080.0;
    window.height = 700.0;
    window.min_width = 800.0;
    window.min_height = 500.0;

    return framework::AppConfig {
        .product_name = "Quillarium Teacher",
        .version = "2.1.1",
        .identifier = "com.murvo.quillarium.teacher",
        .windows = { window },
        .security = {
            .csp = content_security_policy(service_origin()),
            .capabilities = { "main" },
            .freeze_prototype = false,
        },
        .build = {
            .dev_url = "http://127.0.0.1:5173/",
            .frontend_dist = "../../../web/apps/teacher/dist",
        },
        .bundle = {
            .icons = { "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                       "icons/icon.icns", "icons/icon.ico" },
            .minimum_macos_version = "10.13",
            .minimum_ios_version = "15.0",
        },
    };
}

framework::PackageInfo package_info(framework::SemVer version)
{
    return framework::PackageInfo {
        .name = "Quillarium Teacher",
        .version = std::move(version),
        .authors = "",
        .description = "",
        .module_name = "quillarium-teacher",
    };
}

std::expected<void, std::string> check_dev_server_url(std::string_view text)
{
    // The smart pointer frees the URL handle on each return path. Nothing is fetched; the handle
    // is used for parsing and then dropped.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    if (!url)
        return std::unexpected("out of memory");
    std::string const copy(text); // curl wants a NUL-terminated text
    // Any scheme is a URL; only the shape is checked here.
    CURLUcode const rc = curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK)
        return std::unexpected(std::string(curl_url_strerror(rc)));
    return {};
}

} // namespace teacher
