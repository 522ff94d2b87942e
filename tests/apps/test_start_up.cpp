/*
 * Builds the whole program from teacher::make_app_builder and teacher::build_app_context and
 * checks what stands right after construction: the order of states and plugins, the brokers'
 * starting values, the contents of the context and the refusals of plugin commands. Each test
 * makes its own app or context, so none depends on another. A call such as
 * "plugin:vault|vault_list" has to pass the grant check before its plugin sees it; `granting` adds
 * the grants for that, and the last test shows the answer when there is none.
 */
#include "apps/teacher/context_builder.hpp"
#include "apps/teacher/run.hpp"
#include "assets/embedded_assets.hpp"
#include "core/native_export/export_broker.hpp"
#include "core/native_files/native_files.hpp"
#include "core/native_lan/native_lan.hpp"
#include "core/native_lan/scan_bridge.hpp"
#include "core/native_photos/photo_broker.hpp"
#include "core/native_print/native_print.hpp"
#include "core/native_print_ios/native_print_ios.hpp"
#include "framework/testing/scripted_dialog.hpp"
#include "framework/testing/test_app.hpp"

#include <gtest/gtest.h>

#include <typeindex>

using namespace framework::testing;

namespace {

// Starts from the program's real context, so a test differs from production only in the listed
// keys. Each key has the full form "plugin:name|command".
framework::AppContext granting(std::vector<std::string> const& keys)
{
    auto context = teacher::build_app_context(teacher::embedded_asset_table());
    // Assigning replaces whatever grants the context already held under that key. Both window
    // labels are listed so that a call from "other" passes the grant check too and is answered by
    // the plugin.
    for (auto const& key : keys)
        context.access.allowed[key] = { framework::CommandGrant { std::nullopt, { "main", "other" }, {}, framework::ExecutionContext::Local, {} } };
    return context;
}

} // namespace

TEST(StartUp, registers_the_eight_broker_states_once_each_in_their_order_before_the_dialog_service)
{
    TestApp app(teacher::make_app_builder(std::make_shared<framework::testing::ScriptedDialogService>()), teacher::build_app_context(teacher::embedded_asset_table()));
    // States are identified by their exact type, so a broker held by value and one held through a
    // shared_ptr are different entries. Changing how a broker is owned changes this list and each
    // state lookup that names its type.
    std::vector<std::type_index> const expected {
        typeid(core::files::NativeFileBroker),
        typeid(core::desktop_print::NativePrintBroker),
        typeid(std::shared_ptr<core::print_ios::NativeIOSPrintBroker>),
        typeid(core::lan::NativeLanBroker),
        typeid(std::shared_ptr<core::lan::NativeScanBroker>),
        typeid(std::shared_ptr<core::photos::NativePhotosBroker>),
        typeid(std::shared_ptr<core::photos::NativeCameraBroker>),
        typeid(std::shared_ptr<core::exporting::NativeExportBroker>),
        typeid(framework::DialogServiceHandle), // the dialog plugin's file windows
    };
    // Equality of the whole vectors also fails when a state is registered twice or an additional
    // one appears.
    EXPECT_EQ(app.app().state_order(), expected);

    auto const* photos = app.app().state<std::shared_ptr<core::photos::NativePhotosBroker>>();
    auto const* camera = app.app().state<std::shared_ptr<core::photos::NativeCameraBroker>>();
    // ASSERT rather than EXPECT, because the lines below dereference both pointers.
    ASSERT_TRUE(photos && camera);
    // The two brokers have different static types, so both are cast to PhotoBroker to compare
    // their addresses as one type.
    EXPECT_NE(std::static_pointer_cast<core::photos::PhotoBroker>(*photos), std::static_pointer_cast<core::photos::PhotoBroker>(*camera)) << "the photos and camera brokers are separate objects";
    EXPECT_EQ((*photos)->mode, core::photos::PhotoMode::photos);
    EXPECT_EQ((*camera)->mode, core::photos::PhotoMode::camera);
    EXPECT_EQ((*photos)->enabled.load(), 0);
    EXPECT_EQ((*camera)->enabled.load(), 0);
    EXPECT_FALSE((*photos)->services().host_clock->reading());
    EXPECT_FALSE((*camera)->services().host_clock->reading());
    EXPECT_EQ((*photos)->current_host(), nullptr) << "production registers no photo host";
    EXPECT_EQ((*camera)->current_host(), nullptr);

    // The first `*` gives the registered shared_ptr, the second the broker it points to.
    auto& ios_print = **app.app().state<std::shared_ptr<core::print_ios::NativeIOSPrintBroker>>();
    EXPECT_TRUE(ios_print.printing_enabled());
    EXPECT_FALSE(ios_print.host_bridge_enabled());
    EXPECT_EQ(**ios_print.host().lock(), nullptr);
    EXPECT_FALSE(ios_print.host_clock().reading());
    EXPECT_EQ(**ios_print.current().lock(), nullptr);
    auto& exporter = **app.app().state<std::shared_ptr<core::exporting::NativeExportBroker>>();
    // With the platform at `neither`, both the export and the share switch are expected to start
    // at 0.
    EXPECT_EQ(exporter.platform, core::exporting::ExportPlatform::neither);
    EXPECT_EQ(exporter.export_enabled, 0);
    EXPECT_EQ(exporter.share_enabled, 0);
    EXPECT_FALSE(exporter.host_call_flags()->is_set(core::mobile_wait::HostCallFlag::hostCall));
    EXPECT_FALSE(exporter.host_call_flags()->is_set(core::mobile_wait::HostCallFlag::retireDrain));
    // value_or folds two cases into one: no value at all and a value that is a null host both
    // pass.
    EXPECT_EQ(exporter.current_host().value_or(nullptr), nullptr);
}

TEST(StartUp, adds_the_twelve_plugins_in_their_order_before_the_core_modules)
{
    TestApp app(teacher::make_app_builder(std::make_shared<framework::testing::ScriptedDialogService>()), teacher::build_app_context(teacher::embedded_asset_table()));
    auto names = app.app().plugin_names();
    // std::min keeps the copy inside the list when fewer than twelve plugins are registered, so
    // the comparison below fails and prints the names that are there.
    std::vector<std::string> const program(names.begin(), names.begin() + std::min<std::size_t>(12, names.size()));
    EXPECT_EQ(program, (std::vector<std::string> { "opener", "dialog", "fs", "vault", "quillarium-push", "quillarium-fold",
                           "quillarium-print-internal", "quillarium-lan-internal", "quillarium-photos-internal",
                           "quillarium-camera-internal", "quillarium-file-export-internal", "http" }));
    for (auto it = names.begin() + 12; it != names.end(); ++it)
        EXPECT_TRUE(it->starts_with("core:")) << *it;
}

TEST(StartUp, the_plugin_name_filters_answer_outside_names_without_reaching_the_commands)
{
    // Without these grants the grant check would answer first and the plugins' own filters would
    // not be tested.
    auto context = granting({ "plugin:vault|vault_list", "plugin:quillarium-push|register" });
    TestApp app(teacher::make_app_builder(std::make_shared<framework::testing::ScriptedDialogService>()), std::move(context));
    // The vault filter answers in the dispatcher's wording for an unknown command, while the push
    // filter has a text of its own, so the two messages tell the plugins apart.
    EXPECT_EQ(error_message_of(app.invoke("plugin:vault|vault_list")), "command plugin:vault|vault_list not found");
    EXPECT_EQ(error_message_of(app.invoke("plugin:quillarium-push|register")), "Unsupported push command");
}

TEST(StartUp, the_context_carries_the_identity_window_and_assets)
{
    auto context = teacher::build_app_context(teacher::embedded_asset_table());
    EXPECT_EQ(context.config.identifier, "com.murvo.quillarium.teacher");
    EXPECT_EQ(context.package_info.version, (framework::SemVer { 2, 1, 1, {}, {} }));
    // Stops the test on a wrong count, since the next line indexes the first window.
    ASSERT_EQ(context.config.windows.size(), 1u);
    EXPECT_EQ(context.config.windows[0].label, "main");
    ASSERT_NE(context.assets, nullptr);
    // Asset keys begin with a slash. A true result means that the entry page was found in the
    // embedded table and its content could be read.
    EXPECT_TRUE(context.assets->get("/index.html"));
    EXPECT_TRUE(context.default_window_icon);
}

TEST(InternalBridgePlugins, refuse_every_granted_call_with_their_own_text)
{
    struct {
        std::string plugin;
        std::string refusal;
    } const members[] = {
        { "quillarium-fold", "The fold layout bridge has no commands" },
        { "quillarium-print-internal", "Internal print methods are unavailable to WebView commands" },
        { "quillarium-lan-internal", "Internal LAN methods are unavailable to WebView commands" },
        { "quillarium-photos-internal", "Internal Photos methods are unavailable to WebView commands" },
        { "quillarium-camera-internal", "Internal Camera methods are unavailable to WebView commands" },
        { "quillarium-file-export-internal", "Internal export methods are unavailable to WebView commands" },
    };
    // Six plugins with two commands each give twelve keys, for example
    // "plugin:quillarium-fold|probe" and "plugin:quillarium-fold|". The empty command shows that
    // the refusal does not depend on the command's name.
    std::vector<std::string> keys;
    for (auto const& m : members)
        for (auto command : { "probe", "" })
            keys.push_back("plugin:" + m.plugin + "|" + command);
    TestApp app(teacher::make_app_builder(std::make_shared<framework::testing::ScriptedDialogService>()), granting(keys));
    for (auto const& m : members) {
        for (auto command : { "probe", "" }) {
            auto const key = "plugin:" + m.plugin + "|" + command;
            // The payload varies as well: a JSON object here, then the single byte 0xff, which is
            // neither JSON nor UTF-8. The same text each time shows that the refusal does not
            // depend on reading the arguments.
            EXPECT_EQ(error_message_of(app.invoke(key, R"({"any":[1,2]})")), m.refusal) << key;
            EXPECT_EQ(error_message_of(app.invoke_bytes(key, { 0xff })), m.refusal) << key;
            // The caller's window plays no part.
            EXPECT_EQ(error_message_of(app.invoke(key, "{}", { .window_label = "other" })), m.refusal) << key;
        }
    }
}

TEST(InternalBridgePlugins, are_refused_by_the_grant_check_without_a_grant)
{
    TestApp app(teacher::make_app_builder(std::make_shared<framework::testing::ScriptedDialogService>()), teacher::build_app_context(teacher::embedded_asset_table()));
    // These plugins would refuse the call anyway, so the text shows who answered: "Command
    // plugin:quillarium-fold|probe not allowed by ACL" comes from the grant check, which therefore
    // runs before the plugin.
    for (auto plugin : { "quillarium-fold", "quillarium-lan-internal", "quillarium-file-export-internal" }) {
        auto const key = std::string("plugin:") + plugin + "|probe";
        EXPECT_EQ(error_message_of(app.invoke(key)), "Command " + key + " not allowed by ACL");
    }
}
