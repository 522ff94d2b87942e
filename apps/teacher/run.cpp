/*
 * Starts the program and runs it to its end. run initialises GTK, prepares the builder with its
 * states, plugins and handler, and has the context built on a separate thread with a larger, fixed
 * stack. It waits for that thread before building the app, then stays in the GTK loop until it
 * returns. Failure to make the thread or the app is fatal.
 */
#include "apps/teacher/run.hpp"

#include "apps/teacher/broker_states.hpp"
#include "apps/teacher/context_builder.hpp"
#include "apps/teacher/dispatcher.hpp"
#include "apps/teacher/internal_bridge_plugins.hpp"
#include "assets/embedded_assets.hpp"
#include "framework/fatal.hpp"
#include "framework/gtk/gtk_dialog.hpp"
#include "framework/gtk/gtk_shell.hpp"
#include "framework/plugins/dialog_plugin.hpp"
#include "framework/plugins/fs_plugin.hpp"
#include "framework/plugins/http_plugin.hpp"
#include "framework/plugins/opener_plugin.hpp"
#include "push/native_push_plugin.hpp"
#include "vault/vault.hpp"

#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdlib>
#include <memory>
#include <optional>

namespace teacher {

framework::AppBuilder make_app_builder(framework::DialogServiceHandle dialogs, vault::StoreFactory credential_store)
{
    framework::AppBuilder builder;
    register_broker_states(builder);
    builder.plugin(framework::plugins::opener_plugin());
    builder.plugin(framework::plugins::dialog_plugin());
    builder.manage<framework::DialogServiceHandle>(std::move(dialogs));
    builder.plugin(framework::plugins::fs_plugin());
    builder.plugin(vault::vault_plugin(std::move(credential_store)));
    builder.plugin(push::push_plugin());
    for (auto& plugin : bridge_plugins())
        builder.plugin(std::move(plugin));
    builder.setup([](framework::App&) -> std::expected<void, std::string> { return {}; });
    builder.invoke_handler(invoke_dispatcher);
    builder.plugin(framework::plugins::http_plugin());
    return builder;
}

namespace {

constexpr std::size_t context_thread_stack = 8 * 1024 * 1024;

// Heap-allocated so that it can be passed through the thread's void pointer. The new thread owns
// it once pthread_create succeeds; until then the creator must delete it.
struct ContextWork {
    framework::AssetTable const* assets;
    std::shared_ptr<std::optional<framework::AppContext>> slot;
};

void* context_thread_main(void* raw)
{
    // Named from inside: a name set by the creator could land after the thread ended.
    pthread_setname_np(pthread_self(), "app-context");
    std::unique_ptr<ContextWork> work(static_cast<ContextWork*>(raw));
    *work->slot = build_app_context(*work->assets);
    return nullptr;
}

} // namespace

framework::AppContext build_context_on_thread()
{
    auto slot = std::make_shared<std::optional<framework::AppContext>>();
    pthread_attr_t attributes;
    pthread_t thread;
    if (pthread_attr_init(&attributes) != 0)
        framework::fatal("unable to create thread with 8MiB stack");
    bool created = pthread_attr_setstacksize(&attributes, context_thread_stack) == 0;
    auto* work = new ContextWork { &embedded_asset_table(), slot };
    // The short circuit starts no thread if the stack size was refused, so one check below covers
    // both failures.
    created = created && pthread_create(&thread, &attributes, context_thread_main, work) == 0;
    pthread_attr_destroy(&attributes);
    if (!created) {
        delete work;
        framework::fatal("unable to create thread with 8MiB stack");
    }
    // Joining first guarantees that the slot is written before it is read. It is then filled,
    // because build_app_context either returns a context or ends the process.
    pthread_join(thread, nullptr);
    return std::move(**slot);
}

void run()
{
    gtk_init(nullptr, nullptr);
    auto builder = make_app_builder(std::make_shared<framework::gtk::GtkDialogService>());
    auto context = build_context_on_thread();
    auto app = builder.build(std::move(context), framework::gtk::make_main_thread());
    if (!app)
        framework::fatal("error while running the application: " + app.error());
    framework::gtk::run(**app);
    // Stop the runtime's workers before the process ends.
    app->reset();
    // std::exit does not destroy local variables, which is why the app is released explicitly
    // beforehand.
    std::exit(EXIT_SUCCESS);
}

} // namespace teacher
