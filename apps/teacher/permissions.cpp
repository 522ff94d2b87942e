/*
 * Builds the permission catalogue and resolves one fixed capability against it into access tables.
 * permission_manifests makes a manifest per module; apart from core, each holds an allow and a
 * deny permission per command. access_tables passes its capability entries to a Resolver, which
 * follows sets down to single permissions and records a grant for each command they name. Scope
 * entries travel along as JSON text and are linked to grants by number. The command lists are
 * dynamically initialised globals, so the catalogue must not be built from another source file's
 * static initialiser.
 */
#include "apps/teacher/permissions.hpp"

#include "apps/teacher/app_config.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

namespace teacher {

using framework::ManifestTable;
using framework::Permission;
using framework::PermissionManifest;
using framework::PermissionSet;

namespace {

// Turns a command name into the form used in permission identifiers: set_dock_visibility becomes
// set-dock-visibility. The command lists inside a permission keep the underscores, because those
// names become part of the access-table keys.
std::string hyphenated(std::string_view command)
{
    std::string id(command);
    std::ranges::replace(id, '_', '-');
    return id;
}

// Encodes one scope entry as a JSON object with a single key, so the key url and the value tel:*
// give {"url":"tel:*"}. The JSON library escapes quotes and backslashes in the value.
std::string json_entry(std::string_view key, std::string_view value)
{
    return nlohmann::json { { std::string(key), std::string(value) } }.dump();
}

void insert(PermissionManifest& manifest, Permission permission)
{
    auto id = permission.identifier;
    manifest.permissions.emplace(std::move(id), std::move(permission));
}

// Sets and permissions are stored apart, and the resolver looks at sets first, so a set sharing a
// permission's identifier would hide that permission.
void insert(PermissionManifest& manifest, PermissionSet set)
{
    auto id = set.identifier;
    manifest.sets.emplace(std::move(id), std::move(set));
}

// The usual pair per command: allow-CMD allows it, deny-CMD denies it.
void add_command_pairs(PermissionManifest& manifest, std::vector<std::string_view> const& commands)
{
    for (auto command : commands) {
        insert(manifest, Permission { .identifier = "allow-" + hyphenated(command), .allowed_commands = { std::string(command) } });
        insert(manifest, Permission { .identifier = "deny-" + hyphenated(command), .denied_commands = { std::string(command) } });
    }
}

PermissionSet default_set(std::vector<std::string> members)
{
    return PermissionSet { .identifier = "default", .description = "", .members = std::move(members) };
}

// Member names follow the same rule as in add_command_pairs. The two must agree, since the
// resolver skips a member that matches no set or permission.
std::vector<std::string> allow_members(std::vector<std::string_view> const& commands)
{
    std::vector<std::string> members;
    for (auto command : commands)
        members.push_back("allow-" + hyphenated(command));
    return members;
}

// The defaults should be drawn from commands, because permissions are made for commands alone.
// With nullopt the manifest has no default set, and a grant of "default" then adds nothing unless
// a set or permission bears that name.
PermissionManifest command_manifest(std::vector<std::string_view> const& commands, std::optional<std::vector<std::string_view>> defaults)
{
    PermissionManifest manifest;
    add_command_pairs(manifest, commands);
    if (defaults)
        manifest.default_set = default_set(allow_members(*defaults));
    return manifest;
}

// ---- the framework's core modules ----

std::vector<std::string_view> const app_defaults { "version", "name", "framework_version", "identifier", "bundle_type",
    "register_listener", "remove_listener", "supports_multiple_windows" };
// Commands in the "others" lists get allow and deny permissions but stay outside the default set.
// The capability reaches the core modules through their defaults alone, so set_app_icon, for
// example, is not granted.
std::vector<std::string_view> const app_others { "app_show", "app_hide", "default_window_icon", "set_app_theme",
    "fetch_data_store_identifiers", "remove_data_store", "set_dock_visibility", "set_app_icon" };

// This list and the image, menu, path, resources and tray lists each serve as both the full
// command list and the default set, so adding a name here also grants it to the main window.
std::vector<std::string_view> const event_commands { "listen", "unlisten", "emit", "emit_to" };
std::vector<std::string_view> const image_commands { "new", "from_bytes", "from_path", "rgba", "size" };
std::vector<std::string_view> const menu_commands { "new", "append", "prepend", "insert", "remove", "remove_at",
    "items", "get", "popup", "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text",
    "is_enabled", "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp",
    "is_checked", "set_checked", "set_icon" };
std::vector<std::string_view> const path_commands { "resolve_directory", "resolve", "normalize", "join", "dirname",
    "extname", "basename", "is_absolute" };
std::vector<std::string_view> const resources_commands { "close" };
std::vector<std::string_view> const tray_commands { "new", "get_by_id", "remove_by_id", "set_icon", "set_menu",
    "set_tooltip", "set_title", "set_visible", "set_temp_dir_path", "set_icon_as_template",
    "set_icon_with_as_template", "set_show_menu_on_left_click" };

std::vector<std::string_view> const webview_defaults { "get_all_webviews", "webview_position", "webview_size",
    "internal_toggle_devtools" };
std::vector<std::string_view> const webview_others { "create_webview", "create_webview_window", "webview_close",
    "webview_hide", "webview_show", "set_webview_size", "set_webview_position", "set_webview_focus",
    "set_webview_zoom", "set_webview_background_color", "set_webview_auto_resize", "reparent",
    "clear_all_browsing_data", "print" };

std::vector<std::string_view> const window_defaults { "get_all_windows", "scale_factor", "inner_position",
    "outer_position", "inner_size", "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused",
    "is_decorated", "is_resizable", "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled",
    "title", "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position",
    "theme", "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize" };
std::vector<std::string_view> const window_others { "create", "center", "request_user_attention", "set_enabled",
    "set_resizable", "set_maximizable", "set_minimizable", "set_closable", "set_title", "maximize", "unmaximize",
    "toggle_maximize", "minimize", "unminimize", "show", "hide", "close", "destroy", "set_decorations", "set_shadow",
    "set_effects", "set_always_on_top", "set_always_on_bottom", "set_visible_on_all_workspaces",
    "set_content_protected", "set_size", "set_min_size", "set_max_size", "set_size_constraints", "set_position",
    "set_fullscreen", "set_simple_fullscreen", "set_focus", "set_focusable", "set_skip_taskbar", "set_cursor_grab",
    "set_cursor_visible", "set_cursor_icon", "set_cursor_position", "set_ignore_cursor_events", "start_dragging",
    "start_resize_dragging", "set_progress_bar", "set_badge_count", "set_badge_label", "set_overlay_icon",
    "set_icon", "set_title_bar_style", "set_theme", "set_background_color", "internal_on_mousemove" };

std::vector<std::string_view> joined(std::vector<std::string_view> a, std::vector<std::string_view> const& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// This manifest has no commands of its own. Its members point at the default sets of the nine core
// modules, so their names must match the keys used in permission_manifests.
PermissionManifest core_manifest()
{
    PermissionManifest manifest;
    manifest.default_set = default_set({ "core:path:default", "core:event:default", "core:window:default",
        "core:webview:default", "core:app:default", "core:image:default", "core:resources:default",
        "core:menu:default", "core:tray:default" });
    return manifest;
}

// ---- the framework's stock plugins ----

PermissionManifest dialog_manifest()
{
    auto manifest = command_manifest({ "message", "save", "open", "ask", "confirm" }, std::nullopt);
    manifest.default_set = default_set({ "allow-message", "allow-save", "allow-open" });
    return manifest;
}

PermissionManifest http_manifest()
{
    return command_manifest({ "fetch", "fetch_cancel", "fetch_send", "fetch_read_body", "fetch_cancel_body" },
        std::vector<std::string_view> { "fetch", "fetch_cancel", "fetch_send", "fetch_read_body", "fetch_cancel_body" });
}

PermissionManifest opener_manifest()
{
    auto manifest = command_manifest({ "open_path", "open_url", "reveal_item_in_dir" }, std::nullopt);
    // This permission allows no command and carries only URL entries. The default set includes it,
    // but the capability grants allow-open-url directly, so these four patterns are not part of
    // the scope stored for that grant.
    Permission urls { .identifier = "allow-default-urls", .scope_allow = std::vector<std::string> {} };
    for (auto pattern : { "mailto:*", "tel:*", "http://*", "https://*" })
        urls.scope_allow->push_back(json_entry("url", pattern));
    insert(manifest, std::move(urls));
    manifest.default_set = default_set({ "allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls" });
    return manifest;
}

// The folder words of the file-system scopes, each bound to its folder variable.
constexpr std::array<std::pair<std::string_view, std::string_view>, 25> fs_folders { {
    { "app", "$APP" }, { "appcache", "$APPCACHE" }, { "appconfig", "$APPCONFIG" }, { "appdata", "$APPDATA" },
    { "applocaldata", "$APPLOCALDATA" }, { "applog", "$APPLOG" }, { "audio", "$AUDIO" }, { "cache", "$CACHE" },
    { "config", "$CONFIG" }, { "data", "$DATA" }, { "desktop", "$DESKTOP" }, { "document", "$DOCUMENT" },
    { "download", "$DOWNLOAD" }, { "exe", "$EXE" }, { "font", "$FONT" }, { "home", "$HOME" },
    { "localdata", "$LOCALDATA" }, { "log", "$LOG" }, { "picture", "$PICTURE" }, { "public", "$PUBLIC" },
    { "resource", "$RESOURCE" }, { "runtime", "$RUNTIME" }, { "temp", "$TEMP" }, { "template", "$TEMPLATE" },
    { "video", "$VIDEO" },
} };

std::vector<std::string_view> const fs_read_dirs { "read_dir" };
std::vector<std::string_view> const fs_read_files { "read_file", "read", "open", "read_text_file",
    "read_text_file_lines", "read_text_file_lines_next", "seek" };
std::vector<std::string_view> const fs_read_meta { "exists", "stat", "lstat", "fstat", "size", "read_link" };
std::vector<std::string_view> const fs_write_files { "write_file", "write", "open", "write_text_file", "create",
    "truncate", "ftruncate" };
std::vector<std::string_view> const fs_write_other { "mkdir", "remove", "rename", "copy_file", "symlink" };
std::vector<std::string_view> const fs_watch { "watch", "unwatch" };

// Flattens the groups in order and keeps the first occurrence of a repeated name. The read and
// write file groups both list open, so the 28 names in the six groups give 27 commands.
std::vector<std::string> commands_of(std::vector<std::vector<std::string_view>> const& groups)
{
    std::vector<std::string> commands;
    for (auto const& group : groups)
        for (auto command : group)
            if (std::ranges::find(commands, command) == commands.end())
                commands.emplace_back(command);
    return commands;
}

Permission fs_group(std::string identifier, std::vector<std::string> commands)
{
    return Permission { .identifier = std::move(identifier), .allowed_commands = std::move(commands) };
}

Permission fs_scope(std::string identifier, std::vector<std::string> paths)
{
    // The optional starts with an empty list so that the loop can push into it; left unset, it
    // would mean that the permission has no allow scope.
    Permission permission { .identifier = std::move(identifier), .scope_allow = std::vector<std::string> {} };
    for (auto const& path : paths)
        permission.scope_allow->push_back(json_entry("path", path));
    return permission;
}

PermissionManifest fs_manifest()
{
    auto all_commands = commands_of({ fs_read_dirs, fs_read_files, fs_read_meta, fs_write_files, fs_write_other, fs_watch });
    // The views passed here point into all_commands, which must outlive the call. The manifest
    // stores its own string copies.
    PermissionManifest manifest = command_manifest({ all_commands.begin(), all_commands.end() }, std::nullopt);

    auto read_all = commands_of({ fs_read_dirs, fs_read_files, fs_read_meta, fs_watch });
    // read-all also takes in watch and unwatch, which read-dirs, read-files and read-meta leave
    // out. Likewise mkdir, remove, rename, copy_file and symlink are in write-all but not in
    // write-files.
    insert(manifest, fs_group("read-all", read_all));
    insert(manifest, fs_group("read-dirs", commands_of({ fs_read_dirs })));
    insert(manifest, fs_group("read-files", commands_of({ fs_read_files })));
    insert(manifest, fs_group("read-meta", commands_of({ fs_read_meta })));
    insert(manifest, fs_group("write-all", commands_of({ fs_write_files, fs_write_other })));
    insert(manifest, fs_group("write-files", commands_of({ fs_write_files })));
    insert(manifest, Permission { .identifier = "scope" });

    Permission linux_data { .identifier = "deny-webview-data-linux",
        .scope_deny = std::vector<std::string> { json_entry("path", "$APPLOCALDATA/**") },
        .platforms = std::vector<std::string> { "linux" } };
    Permission windows_data { .identifier = "deny-webview-data-windows",
        .scope_deny = std::vector<std::string> { json_entry("path", "$APPLOCALDATA/EBWebView/**") },
        .platforms = std::vector<std::string> { "windows" } };
    insert(manifest, std::move(linux_data));
    insert(manifest, std::move(windows_data));

    for (auto [word, variable] : fs_folders) {
        std::string const w(word), v(variable);
        insert(manifest, fs_scope("scope-" + w, { v, v + "/*" }));
        insert(manifest, fs_scope("scope-" + w + "-index", { v }));
        insert(manifest, fs_scope("scope-" + w + "-recursive", { v, v + "/**" }));
        // Pairs one command group with one scope by name: for log, the suffix read-recursive gives
        // allow-log-read-recursive, made of read-all and scope-log-recursive. The plain meta set
        // uses the index scope, whereas plain read and write use the one-level scope.
        auto set = [&](std::string suffix, std::string group, std::string scope) {
            insert(manifest, PermissionSet { "allow-" + w + "-" + suffix, "", { std::move(group), std::move(scope) } });
        };
        set("meta", "read-meta", "scope-" + w + "-index");
        set("meta-recursive", "read-meta", "scope-" + w + "-recursive");
        set("read", "read-all", "scope-" + w);
        set("read-recursive", "read-all", "scope-" + w + "-recursive");
        set("write", "write-all", "scope-" + w);
        set("write-recursive", "write-all", "scope-" + w + "-recursive");
    }
    insert(manifest, PermissionSet { "create-app-specific-dirs", "", { "allow-mkdir", "scope-app-index" } });
    insert(manifest, PermissionSet { "read-app-specific-dirs-recursive", "", { "read-dirs", "scope-app-recursive" } });
    insert(manifest, PermissionSet { "deny-default", "", { "deny-webview-data-linux", "deny-webview-data-windows" } });
    manifest.default_set = default_set({ "create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default" });
    return manifest;
}

// ---- the program's own ----

PermissionManifest push_manifest()
{
    // There is no default set, so the capability names each of the five allow identifiers; a new
    // command needs an entry there too.
    return command_manifest({ "get_token", "set_enabled", "status", "subscribe", "unsubscribe" }, std::nullopt);
}

PermissionManifest vault_manifest()
{
    return command_manifest({ "vault_delete", "vault_get", "vault_put", "vault_status" },
        std::vector<std::string_view> { "vault_status", "vault_get", "vault_put", "vault_delete" });
}

PermissionManifest system_http_manifest()
{
    return command_manifest({ "cancel", "fetch", "prepare", "stream" }, std::nullopt);
}

// ---- resolving the capability ----

struct Granted {
    std::string plugin;
    std::string permission; // a permission or set identifier, or "default"
    std::vector<std::string> scope_allow;
};

// Gathers the access tables over repeated resolve calls. The manifests are held by reference and
// must stay alive and unchanged while it works.
struct Resolver {
    ManifestTable const& manifests;
    framework::AccessTables tables;
    // Numbering runs across all entries of one resolver, and each scoped permission takes a fresh
    // number even for equal entries. With the present capability the five http commands take 1 to
    // 5 and open_url takes 6; the other grants have none.
    std::uint64_t next_scope_id = 1;

    // Keys name core modules without their "core:" prefix, as the page does.
    static std::string key_plugin(std::string_view manifest_name)
    {
        constexpr std::string_view core = "core:";
        // core:window becomes window, while vault and plain core lack the prefix and pass through
        // unchanged.
        return std::string(manifest_name.starts_with(core) ? manifest_name.substr(core.size()) : manifest_name);
    }

    framework::CommandGrant grant_for(std::optional<std::uint64_t> scope_id) const
    {
        return framework::CommandGrant {
            .scope_id = scope_id,
            .window_patterns = { compile_main_window_pattern() },
            .webview_patterns = {},
            .context = framework::ExecutionContext::Local,
        };
    }

    void apply(std::string const& plugin, Permission const& permission, std::vector<std::string> const& scope_allow)
    {
        std::optional<std::uint64_t> scope_id;
        // A scope is made when the grant adds entries or the permission carries an allow or deny
        // list, even an empty one. Otherwise the grants are recorded without a scope number.
        if (!scope_allow.empty() || permission.scope_allow || permission.scope_deny) {
            framework::CommandScope scope;
            if (permission.scope_allow)
                scope.allow = *permission.scope_allow;
            scope.allow.insert(scope.allow.end(), scope_allow.begin(), scope_allow.end());
            if (permission.scope_deny)
                scope.deny = *permission.scope_deny;
            scope_id = next_scope_id++;
            tables.scopes.emplace(*scope_id, std::move(scope));
        }
        auto const prefix = "plugin:" + key_plugin(plugin) + "|";
        // Keys look like plugin:window|title. Grants are appended, so a command reached by two
        // routes keeps both, each with its own scope number if it has one.
        for (auto const& command : permission.allowed_commands)
            tables.allowed[prefix + command].push_back(grant_for(scope_id));
        // The present capability reaches no deny permission, so the denied table stays empty until
        // an entry names one.
        for (auto const& command : permission.denied_commands)
            tables.denied[prefix + command].push_back(grant_for(scope_id));
    }

    // Expands one identifier depth first. The default set is tried first, then the named sets,
    // then single permissions; an unknown manifest or identifier adds nothing. Sets may contain
    // sets but must not form a cycle, which would recurse without end.
    void resolve(std::string const& plugin, std::string const& identifier, std::vector<std::string> const& scope_allow)
    {
        auto manifest = manifests.find(plugin);
        if (manifest == manifests.end())
            return;
        PermissionSet const* set = nullptr;
        if (identifier == "default" && manifest->second.default_set)
            set = &*manifest->second.default_set;
        else if (auto found = manifest->second.sets.find(identifier); found != manifest->second.sets.end())
            set = &found->second;
        if (set) {
            for (auto const& member : set->members) {
                // A qualified member switches manifest. Splitting at the last colon turns
                // core:event:default into default within core:event; the first colon would wrongly
                // give event:default within core. An unqualified member stays in the current
                // manifest.
                if (auto colon = member.rfind(':'); colon != std::string::npos)
                    resolve(member.substr(0, colon), member.substr(colon + 1), scope_allow);
                else
                    resolve(plugin, member, scope_allow);
            }
            return;
        }
        if (auto found = manifest->second.permissions.find(identifier); found != manifest->second.permissions.end())
            apply(plugin, found->second, scope_allow);
    }
};

} // namespace

ManifestTable permission_manifests()
{
    // The keys are the names by which capability entries and qualified set members are looked up.
    // dialog and fs are catalogued, but no capability entry names them, so none of their commands
    // is granted.
    ManifestTable table;
    table.emplace("core", core_manifest());
    table.emplace("core:app", command_manifest(joined(app_defaults, app_others), app_defaults));
    table.emplace("core:event", command_manifest(event_commands, event_commands));
    table.emplace("core:image", command_manifest(image_commands, image_commands));
    table.emplace("core:menu", command_manifest(menu_commands, menu_commands));
    table.emplace("core:path", command_manifest(path_commands, path_commands));
    table.emplace("core:resources", command_manifest(resources_commands, resources_commands));
    table.emplace("core:tray", command_manifest(tray_commands, tray_commands));
    table.emplace("core:webview", command_manifest(joined(webview_defaults, webview_others), webview_defaults));
    table.emplace("core:window", command_manifest(joined(window_defaults, window_others), window_defaults));
    table.emplace("dialog", dialog_manifest());
    table.emplace("fs", fs_manifest());
    table.emplace("http", http_manifest());
    table.emplace("opener", opener_manifest());
    table.emplace("quillarium-push", push_manifest());
    table.emplace("system-http", system_http_manifest());
    table.emplace("vault", vault_manifest());
    return table;
}

// This must equal the window label in app_config, or the grants would name a window that the
// configuration does not define.
std::string compile_main_window_pattern() { return "main"; }

framework::AccessTables access_tables(ManifestTable const& manifests) { return access_tables(manifests, service_origin()); }

framework::AccessTables access_tables(ManifestTable const& manifests, std::string_view service_origin)
{
    std::string const origin(service_origin);
    // The path is appended to the origin as it stands, so an origin ending in a slash would put
    // two slashes in a row into these patterns.
    std::vector<std::string> const http_scope { json_entry("url", origin + "/api/*"), json_entry("url", origin + "/uploads/*") };
    std::vector<std::string> const opener_scope { json_entry("url", origin + "/**") };

    // The core, http and vault entries expand default sets, while the others name single
    // permissions. Reordering the entries changes scope numbers but not which commands are
    // granted.
    std::vector<Granted> const capability {
        { "core", "default", {} },
        { "http", "default", http_scope },
        { "opener", "allow-open-url", opener_scope },
        { "system-http", "allow-cancel", {} },
        { "system-http", "allow-fetch", {} },
        { "system-http", "allow-prepare", {} },
        { "system-http", "allow-stream", {} },
        { "quillarium-push", "allow-get-token", {} },
        { "quillarium-push", "allow-set-enabled", {} },
        { "quillarium-push", "allow-status", {} },
        { "quillarium-push", "allow-subscribe", {} },
        { "quillarium-push", "allow-unsubscribe", {} },
        { "vault", "default", {} },
    };
    Resolver resolver { manifests, {} };
    for (auto const& granted : capability)
        resolver.resolve(granted.plugin, granted.permission, granted.scope_allow);
    // The tables are a member of the resolver, not a local variable, so returning them without
    // std::move would copy them.
    return std::move(resolver.tables);
}

} // namespace teacher
