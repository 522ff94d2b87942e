/*
 * Assembles the application context in dependency order: the configuration comes first because its
 * version and development-server URL are checked next, and the manifests come before the access
 * tables resolved from them. Either failed check stops the process.
 */
#include "apps/teacher/context_builder.hpp"

#include "apps/teacher/app_config.hpp"
#include "apps/teacher/permissions.hpp"
#include "framework/fatal.hpp"
#include "framework/icon.hpp"
#include "framework/semver.hpp"

namespace teacher {

framework::AppContext build_app_context(framework::AssetTable const& assets)
{
    framework::AppContext context;
    context.config = app_config();
    auto version = framework::parse_semver(context.config.version);
    if (!version)
        framework::fatal("the application version does not parse: " + version.error());
    if (auto dev_url = check_dev_server_url(context.config.build.dev_url); !dev_url)
        framework::fatal("the development-server URL does not parse: " + dev_url.error());
    context.default_window_icon = framework::default_window_icon();
    context.package_info = package_info(*version);
    context.manifests = permission_manifests();
    context.access = access_tables(context.manifests);
    // Only the address is stored, so the asset table must outlive the context.
    context.assets = &assets;
    return context;
}

} // namespace teacher
