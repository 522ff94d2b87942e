/*
 * Pins the teacher application's configuration to literal values: the content security policy, the
 * identity, build and bundle data, the single window, the package information and the check of the
 * development server's URL. The policy is tested both as a whole text and split into directives.
 * The configuration's copy is then compared with the policy built from service_origin(), which
 * ties the two together. The window is checked against a default WindowConfig as well as field by
 * field, so that neither a changed window nor a changed default goes unnoticed.
 */
#include "apps/teacher/app_config.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Cuts the policy at each "; " and keeps the order.
std::vector<std::string> split_directives(std::string const& policy)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto const at = policy.find("; ", start);
        // When no separator is left, at is npos and the count is larger than the rest of the text;
        // substr cuts it to what remains, which yields the last directive. An empty policy gives
        // one empty part.
        out.push_back(policy.substr(start, at - start));
        if (at == std::string::npos)
            return out;
        start = at + 2;
    }
}

TEST(ContentSecurityPolicy, is_the_fixed_text_for_the_default_origin)
{
    std::string const expected =
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
        "img-src 'self' data: blob: https://quillarium.murvo.cn; "
        "media-src 'self' blob: https://quillarium.murvo.cn; font-src 'self' data:; "
        "connect-src 'self' ipc: http://ipc.localhost https://quillarium.murvo.cn; "
        "object-src 'none'; base-uri 'self'; form-action 'self'";
    auto const policy = teacher::content_security_policy("https://quillarium.murvo.cn");
    EXPECT_EQ(policy, expected);
    EXPECT_EQ(policy.size(), 332u);
    // Semicolons separate the directives and do not end them. split_directives relies on this,
    // since a final one would stay attached to the last part.
    EXPECT_NE(policy.back(), ';');
}

TEST(ContentSecurityPolicy, has_ten_directives_in_order_with_the_origin_in_three)
{
    // An origin other than the default shows that the text is built from the argument. It must
    // appear in img-src, media-src and connect-src and in no other directive.
    auto const parts = split_directives(teacher::content_security_policy("https://svc.example"));
    std::vector<std::string> const expected {
        "default-src 'self'",
        "script-src 'self'",
        "style-src 'self' 'unsafe-inline'",
        "img-src 'self' data: blob: https://svc.example",
        "media-src 'self' blob: https://svc.example",
        "font-src 'self' data:",
        "connect-src 'self' ipc: http://ipc.localhost https://svc.example",
        "object-src 'none'",
        "base-uri 'self'",
        "form-action 'self'",
    };
    EXPECT_EQ(parts, expected);
}

TEST(AppConfig, carries_the_policy_of_the_build_origin)
{
    auto const config = teacher::app_config();
    EXPECT_EQ(config.security.csp, teacher::content_security_policy(teacher::service_origin()));
    EXPECT_EQ(teacher::service_origin().substr(0, 8), "https://");
    EXPECT_EQ(config.security.capabilities, std::vector<std::string> { "main" });
    EXPECT_FALSE(config.security.freeze_prototype);
}

TEST(AppConfig, has_the_identity_build_and_bundle_data)
{
    auto const config = teacher::app_config();
    EXPECT_EQ(config.product_name, "Quillarium Teacher");
    EXPECT_EQ(config.version, "2.1.1");
    EXPECT_EQ(config.identifier, "com.murvo.quillarium.teacher");
    EXPECT_EQ(config.build.dev_url, "http://127.0.0.1:5173/");
    // Compared as text only; the test does not need the directory to exist.
    EXPECT_EQ(config.build.frontend_dist, "../../../web/apps/teacher/dist");
    std::vector<std::string> const icons { "icons/32x32.png", "icons/128x128.png",
        "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico" };
    EXPECT_EQ(config.bundle.icons, icons);
    EXPECT_EQ(config.bundle.minimum_macos_version, "10.13");
    EXPECT_EQ(config.bundle.minimum_ios_version, "15.0");
}

TEST(AppConfig, has_one_window_that_sets_only_its_own_fields)
{
    auto const config = teacher::app_config();
    // An ASSERT, because front() on an empty list is undefined.
    ASSERT_EQ(config.windows.size(), 1u);
    auto const& w = config.windows.front();
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Quillarium Teacher");
    EXPECT_EQ(w.width, 1080.0);
    EXPECT_EQ(w.height, 700.0);
    EXPECT_EQ(w.min_width, 800.0);
    EXPECT_EQ(w.min_height, 500.0);

    // The rest keeps the absent-key values: no maximum, not centred, not maximised,
    // not full screen, on the taskbar, created and shown.
    framework::WindowConfig defaults;
    defaults.title = w.title;
    defaults.width = w.width;
    defaults.height = w.height;
    defaults.min_width = w.min_width;
    defaults.min_height = w.min_height;
    EXPECT_TRUE(w == defaults) << "the window sets no field beyond its own seven";
    EXPECT_FALSE(w.max_width || w.max_height || w.x || w.y || w.prevent_overflow_margin);
    // One field that is set makes the whole condition true and fails the test, without telling
    // which one it was.
    EXPECT_FALSE(w.window_classname || w.theme || w.traffic_light_position || w.tabbing_identifier
        || w.window_effects || w.background_color || w.parent || w.user_agent || w.additional_browser_args
        || w.proxy_url || w.data_directory || w.data_store_identifier || w.devtools || w.background_throttling
        || w.activity_name || w.created_by_activity_name || w.requested_by_scene_identifier);
    EXPECT_EQ(w.title_bar_style, framework::WindowConfig::TitleBarStyle::Visible);
    EXPECT_EQ(w.scroll_bar_style, framework::WindowConfig::ScrollBarStyle::Default);

    // States each flag's value outright. The comparison with the defaults would still pass if a
    // default changed and the window followed it; this table would not.
    struct {
        char const* key;
        bool value;
        bool expected;
    } const flags[] = {
        { "center", w.center, false },
        { "create", w.create, true },
        { "resizable", w.resizable, true },
        { "maximizable", w.maximizable, true },
        { "minimizable", w.minimizable, true },
        { "closable", w.closable, true },
        { "fullscreen", w.fullscreen, false },
        { "maximized", w.maximized, false },
        { "visible", w.visible, true },
        { "focus", w.focus, true },
        { "focusable", w.focusable, true },
        { "decorations", w.decorations, true },
        { "shadow", w.shadow, true },
        { "transparent", w.transparent, false },
        { "alwaysOnTop", w.always_on_top, false },
        { "alwaysOnBottom", w.always_on_bottom, false },
        { "visibleOnAllWorkspaces", w.visible_on_all_workspaces, false },
        { "contentProtected", w.content_protected, false },
        { "skipTaskbar", w.skip_taskbar, false },
        { "noRedirectionBitmap", w.no_redirection_bitmap, false },
        { "hiddenTitle", w.hidden_title, false },
        { "acceptFirstMouse", w.accept_first_mouse, false },
        { "dragDropEnabled", w.drag_drop_enabled, true },
        { "incognito", w.incognito, false },
        { "zoomHotkeysEnabled", w.zoom_hotkeys_enabled, false },
        { "browserExtensionsEnabled", w.browser_extensions_enabled, false },
        { "useHttpsScheme", w.use_https_scheme, false },
        { "javascriptDisabled", w.javascript_disabled, false },
        { "allowLinkPreview", w.allow_link_preview, true },
        { "disableInputAccessoryView", w.disable_input_accessory_view, false },
        { "limitNavigationsToAppBoundDomains", w.limit_navigations_to_app_bound_domains, false },
        { "generalAutofillEnabled", w.general_autofill_enabled, true },
    };
    // The key is printed with a failure, since the two booleans alone would not tell which flag
    // differs.
    for (auto const& flag : flags)
        EXPECT_EQ(flag.value, flag.expected) << flag.key;
}

TEST(PackageInfo, names_the_product_and_module)
{
    // The version is handed in by the caller and must come back unchanged.
    auto const info = teacher::package_info(framework::SemVer { .major = 2, .minor = 1, .patch = 1 });
    EXPECT_EQ(info.name, "Quillarium Teacher");
    // The parentheses around the braced value are needed: the preprocessor would otherwise split
    // the macro's arguments at the commas inside the braces.
    EXPECT_EQ(info.version, (framework::SemVer { .major = 2, .minor = 1, .patch = 1 }));
    EXPECT_EQ(info.authors, "");
    EXPECT_EQ(info.description, "");
    EXPECT_EQ(info.module_name, "quillarium-teacher");
}

TEST(DevServerUrl, accepts_the_configured_text_and_refuses_non_urls)
{
    EXPECT_TRUE(teacher::check_dev_server_url(teacher::app_config().build.dev_url).has_value());
    EXPECT_TRUE(teacher::check_dev_server_url("http://127.0.0.1:5173/").has_value());
    // Each text fails for its own reason, among them a missing scheme (one cannot begin with a
    // digit), a port above 65535 and an IPv6 bracket that is never closed.
    for (char const* bad : { "", "127.0.0.1:5173", "http://127.0.0.1:99999/", "http://[::1/", "not a url" }) {
        auto const r = teacher::check_dev_server_url(bad);
        EXPECT_FALSE(r.has_value()) << bad;
        // EXPECT_FALSE does not end the test, so the error is read only when there is one. It must
        // carry some text, but the wording is left open.
        if (!r) {
            EXPECT_FALSE(r.error().empty());
        }
    }
}

} // namespace
