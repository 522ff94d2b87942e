/*
 * Checks which commands a page may call, from the permission manifests through the resolved access
 * tables to a running test application. The first tests pin the manifests' contents, and the next
 * pin the keys and url scopes that access_tables derives from them. The fixture then builds an
 * application on those same tables, with probe plugins and a recording launcher in place of real
 * effects. A call is judged in stages, each with its own error text: the grant check, the search
 * for a plugin and command, and the url scope, so the text shows how far a call got.
 */
#include "apps/teacher/permissions.hpp"

#include "apps/teacher/app_config.hpp"
#include "apps/teacher/context_builder.hpp"
#include "apps/teacher/dispatcher.hpp"
#include "apps/teacher/run.hpp"
#include "assets/embedded_assets.hpp"
#include "framework/plugins/core_plugins.hpp"
#include "framework/plugins/http_plugin.hpp"
#include "framework/plugins/opener_plugin.hpp"
#include "framework/testing/runtime_idle.hpp"
#include "framework/testing/scripted_dialog.hpp"
#include "framework/testing/test_app.hpp"
#include "platform/credential_store_memory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace {

using framework::testing::CallOptions;
using framework::testing::error_message_of;
using framework::testing::json_of;

// Kept without a trailing slash so that paths and scope patterns can be appended. It must stay
// above foreign_pages, which is built from it: globals in one source file are constructed in the
// order of their definitions.
std::string const origin = "https://quillarium.murvo.cn";

// Scope entries are compared as JSON text, so spacing counts: dump writes the compact form,
// {"url":"tel:*"} for the pattern tel:*.
std::string url_entry(std::string const& pattern) { return nlohmann::json { { "url", pattern } }.dump(); }

// ---- the manifests ----

TEST(PermissionManifests, holds_the_seventeen_manifests_in_name_order_and_none_for_the_bridge_plugins)
{
    auto const table = teacher::permission_manifests();
    std::vector<std::string> names;
    // Names are taken in the table's own iteration order and not sorted here, so the comparison
    // checks the order as well as the contents.
    for (auto const& [name, manifest] : table)
        names.push_back(name);
    std::vector<std::string> const expected { "core", "core:app", "core:event", "core:image", "core:menu", "core:path",
        "core:resources", "core:tray", "core:webview", "core:window", "dialog", "fs", "http", "opener",
        "quillarium-push", "system-http", "vault" };
    EXPECT_EQ(names, expected);
    for (auto bridge : { "quillarium-fold", "quillarium-print-internal", "quillarium-lan-internal",
             "quillarium-photos-internal", "quillarium-camera-internal", "quillarium-file-export-internal" })
        EXPECT_FALSE(table.contains(bridge)) << bridge;
}

TEST(PermissionManifests, each_manifest_has_the_stated_permission_set_and_default_counts)
{
    // The first three counts split the permissions by identifier prefix, and sets leaves out the
    // default set. A default_members of nullopt means that the manifest has no default set at all,
    // which is different from an empty one.
    struct Case {
        std::string name;
        std::size_t allow, deny, others, sets;
        std::optional<std::size_t> default_members;
    } const cases[] = {
        { "core", 0, 0, 0, 0, 9 },
        { "core:app", 16, 16, 0, 0, 8 },
        { "core:event", 4, 4, 0, 0, 4 },
        { "core:image", 5, 5, 0, 0, 5 },
        { "core:menu", 22, 22, 0, 0, 22 },
        { "core:path", 8, 8, 0, 0, 8 },
        { "core:resources", 1, 1, 0, 0, 1 },
        { "core:tray", 12, 12, 0, 0, 12 },
        { "core:webview", 18, 18, 0, 0, 4 },
        { "core:window", 79, 79, 0, 0, 28 },
        { "dialog", 5, 5, 0, 0, 3 },
        { "fs", 27, 29, 82, 153, 3 },
        { "http", 5, 5, 0, 0, 5 },
        { "opener", 4, 3, 0, 0, 3 },
        { "quillarium-push", 5, 5, 0, 0, std::nullopt },
        { "system-http", 4, 4, 0, 0, std::nullopt },
        { "vault", 4, 4, 0, 0, 4 },
    };
    auto const table = teacher::permission_manifests();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const& manifest = table.at(c.name);
        std::size_t allow = 0, deny = 0, others = 0;
        // The conditional below yields one of the three counters itself, and the increment applies
        // to that one. An identifier with neither prefix lands in others, which is nonzero for fs
        // alone.
        for (auto const& [id, permission] : manifest.permissions) {
            EXPECT_EQ(id, permission.identifier);
            EXPECT_FALSE(permission.description.has_value());
            EXPECT_FALSE(permission.version.has_value());
            (id.starts_with("allow-") ? allow : id.starts_with("deny-") ? deny : others)++;
        }
        EXPECT_EQ(allow, c.allow);
        EXPECT_EQ(deny, c.deny);
        EXPECT_EQ(others, c.others);
        EXPECT_EQ(manifest.sets.size(), c.sets);
        for (auto const& [id, set] : manifest.sets) {
            EXPECT_EQ(id, set.identifier);
            EXPECT_EQ(set.description, "");
        }
        EXPECT_FALSE(manifest.global_scope_schema.has_value());
        // This has to be an ASSERT: it ends the test on a mismatch, so the block below never
        // dereferences an empty default_members.
        ASSERT_EQ(manifest.default_set.has_value(), c.default_members.has_value());
        if (manifest.default_set) {
            EXPECT_EQ(manifest.default_set->identifier, "default");
            EXPECT_EQ(manifest.default_set->description, "");
            EXPECT_EQ(manifest.default_set->members.size(), *c.default_members);
        }
    }
}

TEST(PermissionManifests, every_set_member_names_a_permission_or_set_that_exists)
{
    auto const table = teacher::permission_manifests();
    for (auto const& [name, manifest] : table) {
        // The pointers refer into table, which is const and outlives them, so the default set and
        // the named sets can go through one loop without being copied.
        std::vector<framework::PermissionSet const*> sets;
        if (manifest.default_set)
            sets.push_back(&*manifest.default_set);
        for (auto const& [id, set] : manifest.sets)
            sets.push_back(&set);
        for (auto const* set : sets)
            for (auto const& member : set->members) {
                // A member with a colon refers to another manifest's default set. The last colon
                // is the separator because manifest names contain colons too: core:window:default
                // must give core:window, where the first colon would give core. An unknown
                // manifest makes at() throw, which fails the test.
                if (auto colon = member.rfind(':'); colon != std::string::npos) {
                    EXPECT_TRUE(table.at(member.substr(0, colon)).default_set.has_value()) << member;
                    continue;
                }
                EXPECT_TRUE(manifest.permissions.contains(member) || manifest.sets.contains(member))
                    << name << " " << member;
            }
    }
}

TEST(PermissionManifests, the_opener_default_urls_carry_four_patterns_and_no_commands)
{
    auto const table = teacher::permission_manifests();
    // This permission carries url patterns and grants no command; open_url is granted separately
    // by allow-open-url. Its identifier still starts with allow-, so it is one of the four counted
    // for opener above.
    auto const& urls = table.at("opener").permissions.at("allow-default-urls");
    EXPECT_TRUE(urls.allowed_commands.empty());
    EXPECT_TRUE(urls.denied_commands.empty());
    ASSERT_TRUE(urls.scope_allow.has_value());
    std::vector<std::string> const expected { url_entry("mailto:*"), url_entry("tel:*"), url_entry("http://*"),
        url_entry("https://*") };
    EXPECT_EQ(*urls.scope_allow, expected);
    EXPECT_EQ(table.at("opener").permissions.at("allow-open-url").allowed_commands, std::vector<std::string> { "open_url" });
}

TEST(PermissionManifests, vault_put_permissions_allow_and_deny_only_vault_put)
{
    auto const table = teacher::permission_manifests();
    auto const& vault = table.at("vault");
    EXPECT_EQ(vault.permissions.at("allow-vault-put").allowed_commands, std::vector<std::string> { "vault_put" });
    EXPECT_TRUE(vault.permissions.at("allow-vault-put").denied_commands.empty());
    EXPECT_EQ(vault.permissions.at("deny-vault-put").denied_commands, std::vector<std::string> { "vault_put" });
    EXPECT_TRUE(vault.permissions.at("deny-vault-put").allowed_commands.empty());
    // Vector comparison is ordered, so the default set must list its members in this sequence,
    // which is not alphabetical.
    std::vector<std::string> const members { "allow-vault-status", "allow-vault-get", "allow-vault-put", "allow-vault-delete" };
    EXPECT_EQ(vault.default_set->members, members);
}

// The capability names these identifiers, so each must stand for its one command.
TEST(PermissionManifests, the_program_manifests_hold_exactly_one_allow_and_one_deny_per_command)
{
    // Identifiers are written with hyphens and commands with underscores, so the two spellings are
    // listed side by side instead of one being derived from the other.
    struct Case {
        std::string plugin;
        std::vector<std::pair<std::string, std::string>> commands; // identifier word, command
    } const cases[] = {
        { "quillarium-push", { { "get-token", "get_token" }, { "set-enabled", "set_enabled" }, { "status", "status" },
                                 { "subscribe", "subscribe" }, { "unsubscribe", "unsubscribe" } } },
        { "system-http", { { "cancel", "cancel" }, { "fetch", "fetch" }, { "prepare", "prepare" }, { "stream", "stream" } } },
        { "vault", { { "vault-delete", "vault_delete" }, { "vault-get", "vault_get" }, { "vault-put", "vault_put" },
                       { "vault-status", "vault_status" } } },
    };
    auto const table = teacher::permission_manifests();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.plugin);
        auto const& manifest = table.at(c.plugin);
        EXPECT_TRUE(manifest.sets.empty());
        // Together with the lookups below this rules out extra permissions: quillarium-push has 5
        // commands and so exactly 10 permissions, and at() throws if an expected one is absent.
        EXPECT_EQ(manifest.permissions.size(), 2 * c.commands.size());
        for (auto const& [word, command] : c.commands) {
            std::vector<std::string> const one { command };
            auto const& allow = manifest.permissions.at("allow-" + word);
            auto const& deny = manifest.permissions.at("deny-" + word);
            EXPECT_EQ(allow.allowed_commands, one);
            EXPECT_TRUE(allow.denied_commands.empty());
            EXPECT_EQ(deny.denied_commands, one);
            EXPECT_TRUE(deny.allowed_commands.empty());
            // With no scope and no platform list, what these permissions say rests on the command
            // name alone.
            for (auto const* permission : { &allow, &deny })
                EXPECT_FALSE(permission->scope_allow || permission->scope_deny || permission->platforms);
        }
    }
}

// ---- the resolved tables ----

std::vector<std::string> expected_keys()
{
    // Keys use the plugin's name at run time, so the manifest core:app appears here as app. The
    // groups hold 111 commands in all. Manifests that grant nothing, dialog and fs, have no group,
    // and opener has open_url alone although its default set has three members.
    std::vector<std::pair<std::string, std::vector<std::string>>> const groups {
        { "app", { "bundle_type", "identifier", "name", "register_listener", "remove_listener",
                     "supports_multiple_windows", "framework_version", "version" } },
        { "event", { "emit", "emit_to", "listen", "unlisten" } },
        { "http", { "fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send" } },
        { "image", { "from_bytes", "from_path", "new", "rgba", "size" } },
        { "menu", { "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                      "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                      "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                      "set_text", "text" } },
        { "opener", { "open_url" } },
        { "path", { "basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory" } },
        { "quillarium-push", { "get_token", "set_enabled", "status", "subscribe", "unsubscribe" } },
        { "resources", { "close" } },
        { "system-http", { "cancel", "fetch", "prepare", "stream" } },
        { "tray", { "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
                      "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                      "set_visible" } },
        { "vault", { "vault_delete", "vault_get", "vault_put", "vault_status" } },
        { "webview", { "get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size" } },
        { "window", { "activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
                        "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                        "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme",
                        "title" } },
    };
    std::vector<std::string> keys;
    for (auto const& [plugin, commands] : groups)
        for (auto const& command : commands)
            keys.push_back("plugin:" + plugin + "|" + command);
    // The groups are laid out for reading, with framework_version after supports_multiple_windows
    // for one, so the finished keys are sorted to match the iteration order of the table.
    std::ranges::sort(keys);
    return keys;
}

TEST(AccessTables, grant_exactly_the_listed_keys_to_local_content_in_main)
{
    auto const tables = teacher::access_tables(teacher::permission_manifests());
    std::vector<std::string> keys;
    for (auto const& [key, grants] : tables.allowed) {
        keys.push_back(key);
        // Ends the test before grants[0] is read from an empty list, and also shows that no key is
        // granted twice.
        ASSERT_EQ(grants.size(), 1u) << key;
        EXPECT_EQ(grants[0].window_patterns, std::vector<std::string> { "main" }) << key;
        EXPECT_TRUE(grants[0].webview_patterns.empty()) << key;
        EXPECT_EQ(grants[0].context, framework::ExecutionContext::Local) << key;
    }
    EXPECT_EQ(keys.size(), 111u);
    EXPECT_EQ(keys, expected_keys());
    // No command is refused through a deny entry: a command outside the list is refused because it
    // has no grant. Adding a permission to the capability therefore shows up as an extra key
    // above.
    EXPECT_TRUE(tables.denied.empty());
    EXPECT_TRUE(tables.global_scopes.empty());
}

TEST(AccessTables, number_the_six_scopes_in_resolution_order)
{
    auto const tables = teacher::access_tables(teacher::permission_manifests());
    struct Case {
        std::string key;
        std::uint64_t scope_id;
    } const cases[] = {
        { "plugin:http|fetch", 1 },
        { "plugin:http|fetch_cancel", 2 },
        { "plugin:http|fetch_send", 3 },
        { "plugin:http|fetch_read_body", 4 },
        { "plugin:http|fetch_cancel_body", 5 },
        { "plugin:opener|open_url", 6 },
    };
    std::size_t scoped = 0;
    // has_value adds 0 or 1 per key. A total of six, together with the six cases below, proves
    // that no other command carries a scope.
    for (auto const& [key, grants] : tables.allowed)
        scoped += grants[0].scope_id.has_value();
    EXPECT_EQ(scoped, 6u);
    for (auto const& c : cases)
        EXPECT_EQ(tables.allowed.at(c.key)[0].scope_id, c.scope_id) << c.key;

    // Checked before the lookups by id, which run from 1 to 6; ids start at 1, not 0.
    ASSERT_EQ(tables.scopes.size(), 6u);
    // The five http commands have a scope id each, yet all five scopes hold the same two patterns
    // in this order.
    std::vector<std::string> const http_allow { url_entry(origin + "/api/*"), url_entry(origin + "/uploads/*") };
    for (std::uint64_t id = 1; id <= 5; ++id) {
        EXPECT_EQ(tables.scopes.at(id).allow, http_allow) << id;
        EXPECT_TRUE(tables.scopes.at(id).deny.empty());
    }
    // The opener's scope is this one pattern; the mailto, tel, http and https patterns of
    // allow-default-urls do not enter it.
    EXPECT_EQ(tables.scopes.at(6).allow, std::vector<std::string> { url_entry(origin + "/**") });
    EXPECT_TRUE(tables.scopes.at(6).deny.empty());
}

// ---- through the application ----

// A launcher that records what it was asked to start.
class RecordingLauncher final : public framework::plugins::Launcher {
public:
    // Returns a copy made under the lock, so a test can go through the list while a command on
    // another thread may still be adding to it.
    std::vector<std::vector<std::string>> launched() const
    {
        std::lock_guard lock(m_mutex);
        return m_launched;
    }

protected:
    // Reports success without starting a process, which lets open_url complete with its normal
    // null answer.
    std::expected<void, std::string> launch_impl(std::vector<std::string> const& argv) override
    {
        std::lock_guard lock(m_mutex);
        m_launched.push_back(argv);
        return {};
    }

private:
    // Mutable because launched() is const and still has to lock.
    mutable std::mutex m_mutex;
    std::vector<std::vector<std::string>> m_launched;
};

// Stands in for real plugins and counts the calls that get past the access check. One Probe serves
// several plugin names, all adding to the same counter. The handler captures this, so the Probe
// must outlive the application holding the plugin.
struct Probe {
    std::atomic<int> calls { 0 };
    framework::Plugin plugin(std::string name)
    {
        return framework::Plugin { .name = std::move(name), .handler = [this](framework::Invoke call) {
                                      ++calls;
                                      // The command name is not looked at: whatever arrives is
                                      // answered with "reached", so a call that should have been
                                      // refused cannot pass for one.
                                      call.resolver.resolve_json("\"reached\"");
                                      return true;
                                  } };
    }
};

class AccessThroughApp : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes running at the same time out of each other's
        // directory. The cache variable is set before the application is built, so whatever reads
        // it during construction finds the temporary path.
        m_cache = std::filesystem::temp_directory_path() / ("quill-access-" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_cache);
        ::setenv("XDG_CACHE_HOME", m_cache.c_str(), 1);

        framework::AppBuilder builder;
        builder.plugin(framework::plugins::opener_plugin(m_launcher));
        // dialog, fs and quillarium-fold are registered although none of their commands is
        // granted. A refusal then comes from the access check and not from a missing plugin, and a
        // leak would raise the counter.
        builder.plugin(m_probe.plugin("dialog"));
        builder.plugin(m_probe.plugin("fs"));
        builder.plugin(m_probe.plugin("vault"));
        builder.plugin(m_probe.plugin("quillarium-push"));
        builder.plugin(m_probe.plugin("quillarium-fold"));
        // Receives the commands that carry no plugin: prefix, whatever their name.
        builder.invoke_handler([this](framework::Invoke call) {
            ++m_dispatched;
            call.resolver.resolve_json("\"dispatched\"");
            return true;
        });
        builder.plugin(framework::plugins::http_plugin());

        framework::AppContext context;
        context.config = teacher::app_config();
        // The manifests must be set first, since the access tables are derived from them on the
        // next line; both are then moved into the application.
        context.manifests = teacher::permission_manifests();
        context.access = teacher::access_tables(context.manifests);
        m_app.emplace(std::move(builder), std::move(context));
    }
    void TearDown() override
    {
        // The application goes first, so nothing of it is still running when its cache directory
        // is deleted.
        m_app.reset();
        std::filesystem::remove_all(m_cache);
    }

    std::filesystem::path m_cache;
    std::shared_ptr<RecordingLauncher> m_launcher = std::make_shared<RecordingLauncher>();
    Probe m_probe;
    std::atomic<int> m_dispatched { 0 };
    // Declared last so that it is destroyed first: the handlers it holds point to m_probe and
    // m_dispatched through this.
    std::optional<framework::testing::TestApp> m_app;
};

// Describes the caller by window label and page url; without a url the page is the application's
// own index.
CallOptions from(std::string window, std::string url = "quillarium://localhost/index.html")
{
    CallOptions options;
    options.window_label = std::move(window);
    options.url = std::move(url);
    return options;
}

TEST_F(AccessThroughApp, vault_get_from_local_content_in_main_reaches_the_vault)
{
    // The positive case for the refusals below: the same key, label and page, each of which they
    // vary in turn.
    auto answer = m_app->invoke("plugin:vault|vault_get", "{}", from("main"));
    EXPECT_EQ(json_of(answer), "\"reached\"");
    EXPECT_EQ(m_probe.calls, 1);
}

TEST_F(AccessThroughApp, refuses_every_other_caller_before_any_plugin_runs)
{
    std::string const local = "quillarium://localhost/index.html";
    // The cases fall into four groups. Window labels must equal main exactly, with no case
    // folding, trimming or prefix match. Pages must be the application's own content, so the
    // service's pages are refused too. Plugin and command names are case sensitive. The last group
    // uses a correct window and page but commands with no grant, including the manifest spelling
    // core:app in place of app.
    struct Case {
        std::string key;
        std::string window;
        std::string url;
    } const cases[] = {
        { "plugin:vault|vault_get", "Main", local },
        { "plugin:vault|vault_get", "MAIN", local },
        { "plugin:vault|vault_get", "main ", local },
        { "plugin:vault|vault_get", "main2", local },
        { "plugin:vault|vault_get", "mai", local },
        { "plugin:vault|vault_get", "", local },
        { "plugin:vault|vault_get", "main", origin + "/index.html" },
        { "plugin:vault|vault_get", "main", origin + "/api/x" },
        { "plugin:vault|vault_get", "main", "https://evil.example/" },
        { "plugin:vault|vault_get", "main", "quillarium://localhost.evil.example/index.html" },
        { "plugin:vault|vault_get", "main", "http://localhost/index.html" },
        { "plugin:quillarium-push|get_token", "main", origin + "/" },
        { "plugin:app|version", "main", origin + "/" },
        { "plugin:http|fetch", "main", origin + "/" },
        { "plugin:opener|open_url", "main", origin + "/" },
        { "plugin:Vault|vault_get", "main", local },
        { "plugin:vault|Vault_get", "main", local },
        { "plugin:vault|VAULT_GET", "main", local },
        { "plugin:HTTP|fetch", "main", local },
        { "plugin:fs|read_file", "main", local },
        { "plugin:fs|write_file", "main", local },
        { "plugin:dialog|open", "main", local },
        { "plugin:dialog|save", "main", local },
        { "plugin:opener|open_path", "main", local },
        { "plugin:opener|reveal_item_in_dir", "main", local },
        { "plugin:window|close", "main", local },
        { "plugin:window|set_size", "main", local },
        { "plugin:window|create", "main", local },
        { "plugin:webview|create_webview", "main", local },
        { "plugin:webview|print", "main", local },
        { "plugin:quillarium-fold|fold", "main", local },
        { "plugin:core:app|version", "main", local },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.key + " from '" + c.window + "' at " + c.url);
        // The argument is a url that the opener's scope accepts, so a refusal cannot be put down
        // to the argument.
        auto answer = m_app->invoke(c.key, R"({"url":"https://quillarium.murvo.cn/"})", from(c.window, c.url));
        EXPECT_EQ(error_message_of(answer), "Command " + c.key + " not allowed by ACL");
    }
    // The error text alone would not show that the check comes first; the untouched counter does.
    EXPECT_EQ(m_probe.calls, 0);
    EXPECT_TRUE(m_launcher->launched().empty());
}

TEST_F(AccessThroughApp, system_http_passes_the_grant_check_and_finds_no_plugin)
{
    // These four commands are granted, but the fixture registers no plugin of that name. The error
    // is therefore "not found" and not "not allowed", which shows that the grant check was passed.
    for (auto command : { "cancel", "fetch", "prepare", "stream" }) {
        auto answer = m_app->invoke(std::string("plugin:system-http|") + command);
        EXPECT_EQ(error_message_of(answer), "plugin system-http not found") << command;
    }
}

// Pages the main window can be led to that are not the app's own content.
std::vector<std::string> const foreign_pages { origin + "/index.html", "https://evil.example/", "http://127.0.0.1:8080/",
    "http://quillarium.localhost/index.html", "quillarium://localhost.evil/index.html",
    "quillarium://localhost:8080/index.html", "about:blank", "" };

TEST_F(AccessThroughApp, program_commands_skip_the_tables_and_serve_local_pages_only)
{
    // Neither the label nor a missing path in the url matters for these commands: they have no
    // entry in the tables, and an unlisted window such as other is served as well.
    for (auto window : { "main", "Main", "other" })
        for (auto page : { "quillarium://localhost/index.html", "quillarium://localhost" }) {
            auto answer = m_app->invoke("native_file_capabilities", "{}", from(window, page));
            EXPECT_EQ(json_of(answer), "\"dispatched\"") << window << " at " << page;
        }
    // An unknown command gets the same refusal as a real one, so the answer does not tell a
    // foreign page which commands exist.
    for (auto const& page : foreign_pages)
        for (auto command : { "native_file_capabilities", "native_no_such_command" }) {
            auto answer = m_app->invoke(command, "{}", from("main", page));
            EXPECT_EQ(error_message_of(answer), "Command " + std::string(command) + " not allowed by ACL") << page;
        }
    // Three windows times two local pages; the 16 calls from foreign pages add nothing.
    EXPECT_EQ(m_dispatched, 6);
}

TEST_F(AccessThroughApp, a_foreign_page_reaches_no_broker_of_the_program)
{
    auto dialogs = std::make_shared<framework::testing::ScriptedDialogService>();
    framework::testing::TestApp program(
        teacher::make_app_builder(dialogs, [] { return std::make_shared<platform::MemoryCredentialStore>(); }),
        teacher::build_app_context(teacher::embedded_asset_table()));
    std::string const id = "3f2b8c1e-9d4a-4e6b-8f1c-2a7d5e9b0c41";
    // If the begin call fails, json_of is empty and "{}" is parsed instead, so generation becomes
    // an empty string and the final cancel reports the failure rather than a parse exception.
    auto const begun = nlohmann::json::parse(
        json_of(program.invoke("native_begin_file_operation", nlohmann::json { { "operationId", id } }.dump())).value_or("{}"));
    // Carries the id and generation of an operation that is really open, so a call that got past
    // the page check would have live state to act on.
    nlohmann::json const live { { "operationId", id }, { "generation", begun.value("generation", "") },
        { "filename", "report.csv" }, { "kind", "csv" } };
    // Were a file window to open, it closes at once rather than holding the call.
    for (std::size_t i = 0; i < 2 * foreign_pages.size(); ++i)
        dialogs->script_close();

    // Goes through the program's own command table, so a command added there is covered without a
    // change here.
    for (auto const& page : foreign_pages)
        for (auto const& row : teacher::command_table()) {
            auto answer = program.invoke(std::string(row.name), live.dump(), from("main", page));
            EXPECT_EQ(error_message_of(answer), "Command " + std::string(row.name) + " not allowed by ACL") << page;
        }
    // Work started by a command could outlast its answer, so the runtime must be idle before the
    // absence of dialogs means anything.
    ASSERT_TRUE(framework::testing::wait_until_idle(program.app().runtime()));
    EXPECT_TRUE(dialogs->shown().empty());
    // The operation begun from the app's page is still its own to end.
    EXPECT_EQ(json_of(program.invoke("native_cancel_file_operation", live.dump())), "true");
}

TEST_F(AccessThroughApp, core_modules_answer_what_the_framework_serves_and_nothing_else)
{
    EXPECT_EQ(json_of(m_app->invoke("plugin:app|version")), "\"2.1.1\"");
    EXPECT_EQ(json_of(m_app->invoke("plugin:app|name")), "\"Quillarium Teacher\"");
    EXPECT_EQ(json_of(m_app->invoke("plugin:app|identifier")), "\"com.murvo.quillarium.teacher\"");
    EXPECT_EQ(json_of(m_app->invoke("plugin:app|framework_version")),
        "\"" + std::string(framework::plugins::framework_version) + "\"");
    EXPECT_EQ(json_of(m_app->invoke("plugin:window|title")), "\"Quillarium Teacher\"");

    m_app->window("main")->set_minimized(true);
    // The window can hold an error in place of a value, and is_focused must pass that text on as
    // the command's error. is_visible is left unset and answers true.
    m_app->window("main")->set_focused(std::unexpected(std::string("the window is gone")));
    EXPECT_EQ(json_of(m_app->invoke("plugin:window|is_minimized")), "true");
    EXPECT_EQ(json_of(m_app->invoke("plugin:window|is_visible")), "true");
    EXPECT_EQ(error_message_of(m_app->invoke("plugin:window|is_focused")), "the window is gone");

    // All of these are granted, so the error is "not found" and not the refusal of the grant
    // check: a grant does not imply that the framework serves the command.
    for (auto key : { "plugin:app|bundle_type", "plugin:event|listen", "plugin:path|join", "plugin:menu|new",
             "plugin:tray|new", "plugin:image|new", "plugin:resources|close", "plugin:webview|get_all_webviews",
             "plugin:window|scale_factor" })
        EXPECT_EQ(error_message_of(m_app->invoke(key)), "command " + std::string(key) + " not found") << key;
}

TEST_F(AccessThroughApp, open_url_hands_service_urls_to_xdg_open_as_one_argument)
{
    // The last url holds a space, a semicolon, a command substitution, a pipe and backticks. It
    // must arrive unchanged as the single argument after xdg-open, with no shell splitting or
    // expanding it.
    std::vector<std::string> const opened { origin + "/", origin + "/a", origin + "/a/b/c?x=1#f",
        origin + "/a b;$(touch /tmp/x)|`id`" };
    for (auto const& url : opened) {
        auto answer = m_app->invoke("plugin:opener|open_url", nlohmann::json { { "url", url } }.dump());
        EXPECT_EQ(json_of(answer), "null") << url;
    }
    auto const launched = m_launcher->launched();
    // Equal sizes are required before the loop indexes launched by the positions of opened.
    ASSERT_EQ(launched.size(), opened.size());
    for (std::size_t i = 0; i < opened.size(); ++i)
        EXPECT_EQ(launched[i], (std::vector<std::string> { "xdg-open", opened[i] }));
}

TEST_F(AccessThroughApp, open_url_refuses_urls_outside_the_service_origin)
{
    // Each entry misses the scope in its own way: no slash after the host, another host, plain
    // http, the service's name as a mere prefix of a host, the same name as user information
    // before an @, an explicit port, other schemes, and an empty text. The mailto entry would
    // match the manifest's default patterns, which shows that they are not in force.
    std::vector<std::string> const refused { origin, "https://evil.example/", "http://quillarium.murvo.cn/",
        "https://quillarium.murvo.cn.evil.example/", "https://quillarium.murvo.cn@evil.example/",
        "https://quillarium.murvo.cn:8443/", "mailto:someone@example.com", "file:///etc/passwd", "" };
    for (auto const& url : refused) {
        auto answer = m_app->invoke("plugin:opener|open_url", nlohmann::json { { "url", url } }.dump());
        EXPECT_EQ(error_message_of(answer), "Not allowed to open url " + url) << url;
    }
    EXPECT_TRUE(m_launcher->launched().empty());
}

TEST_F(AccessThroughApp, open_url_refuses_service_urls_holding_control_characters)
{
    // '*' of the scope's glob would match them; the handler the URL goes to might not
    // read them as the scope did.
    std::vector<std::string> const refused { origin + "/a\nb", origin + "/a\rb", origin + "/\t", origin + "/\x1b[2J",
        origin + "/a" + std::string(1, '\0') + "b", origin + "/\x7f", origin + "/\u0085", origin + "/\u009b31m" };
    // The list covers ASCII controls, DEL, and U+0085 and U+009B, which UTF-8 encodes in two
    // bytes, so a test for bytes below 0x20 would miss them. The NUL is built as std::string(1,
    // '\0') because a literal would end at it.
    for (auto const& url : refused) {
        auto answer = m_app->invoke("plugin:opener|open_url", nlohmann::json { { "url", url } }.dump());
        // The url is printed as JSON on failure, so control characters show up escaped and do not
        // act on the terminal.
        EXPECT_EQ(error_message_of(answer), "Not allowed to open url " + url) << nlohmann::json(url).dump();
    }
    EXPECT_TRUE(m_launcher->launched().empty());

    // Other characters beyond ASCII are no controls.
    for (std::string const& url : { origin + "/\u00a0", origin + "/\u4e2d\u6587" })
        EXPECT_EQ(json_of(m_app->invoke("plugin:opener|open_url", nlohmann::json { { "url", url } }.dump())), "null");
}

TEST_F(AccessThroughApp, fetch_outside_the_service_paths_is_refused_without_a_request)
{
    // /apiary starts with /api but lacks the slash that the pattern requires, and /admin/api/x has
    // it in the wrong place; the other urls differ in path, host or scheme. fetch itself is
    // granted, so the error names the scope and not the grant check.
    for (std::string url : { origin + "/", origin + "/apiary", origin + "/admin/api/x", std::string("https://evil.example/api/x"),
             std::string("http://quillarium.murvo.cn/api/x") }) {
        auto answer = m_app->invoke("plugin:http|fetch", nlohmann::json { { "url", url } }.dump());
        EXPECT_EQ(error_message_of(answer), "url not allowed on the configured scope: " + url) << url;
    }
}

} // namespace
