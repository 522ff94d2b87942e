#pragma once

#include "framework/app.hpp"

#include <expected>
#include <functional>
#include <string>

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace framework::gtk {

class GtkShell;

struct ShellOptions {
    // Called on the main thread each time the page finishes loading.
    std::function<void(GtkShell&)> on_page_loaded;
};

// The one window with its web view, serving the app origin from the asset table
// and the ipc scheme from the application's routing.
class GtkShell {
public:
    GtkWindow* window() const;
    WebKitWebView* web_view() const;
    // Runs a function body in the page, awaiting a returned promise, and hands its
    // result as the JSON text the page writes of it (or the exception's message) to
    // `done`. The page serializes it: a value carried back through WebKit as a value
    // may come out with its keys in another order.
    void call_async(std::string const& body, std::function<void(std::expected<std::string, std::string>)> done);
    void close();

    struct Impl;
    explicit GtkShell(Impl& impl)
        : m_impl(impl)
    {
    }

private:
    Impl& m_impl;
};

// Creates the main thread handle. Call on the thread that will run the GTK loop,
// after gtk_init.
std::shared_ptr<MainThread> make_main_thread();

// Creates the windows of the configuration, runs the set-up hook and then the GTK
// main loop until the last window closes. Runs the plugins' exit steps at the end.
void run(App& app, ShellOptions options = {});

} // namespace framework::gtk
