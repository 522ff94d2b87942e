/*
 * Runs the application on GTK and WebKitGTK: it opens the configured windows, serves their pages
 * from the app scheme and turns requests on the ipc scheme into command calls. An ipc request goes
 * from its head to its body, read without blocking the loop, then to the app, whose answer returns
 * through a resolver and is written on the main thread. One heap object carries a request through
 * these steps and is handed on by unique pointer. `run` keeps the state of all windows alive until
 * the main loop ends, because the WebKit and GTK callbacks hold bare pointers to it.
 */
#include "framework/gtk/gtk_shell.hpp"

#include "framework/fatal.hpp"
#include "framework/ipc_protocol.hpp"
#include "framework/gtk/gobject_ptr.hpp"
#include "framework/gtk/gtk_main_thread.hpp"
#include "framework/gtk/gtk_window.hpp"
#include "framework/gtk/page_script.hpp"
#include "framework/gtk/web_view_folders.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>

namespace framework::gtk {

namespace {

std::string page_url_of(WebKitURISchemeRequest* request)
{
    auto* view = webkit_uri_scheme_request_get_web_view(request);
    // Both the view and its address may be missing; the page URL is then empty, not an error.
    char const* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    return uri ? uri : "";
}

void finish(WebKitURISchemeRequest* request, IpcResponse response)
{
    // The body moves into the response's bytes without a copy.
    auto* body = new std::vector<std::uint8_t>(std::move(response.body));
    auto* bytes = g_bytes_new_with_free_func(body->data(), body->size(), body_release(response), body);
    auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    // The size can still be read after the unref above: the stream holds its own reference to the
    // bytes, and so the vector is alive.
    auto answer = adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body->size())));
    webkit_uri_scheme_response_set_status(answer.get(), static_cast<guint>(response.status), nullptr);
    auto* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (auto const& [name, value] : response.headers) {
        // WebKit takes the content type as a property of the response, apart from the header list,
        // so it is set in both. Header names compare without regard to case.
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
            webkit_uri_scheme_response_set_content_type(answer.get(), value.c_str());
        soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
    }
    // Takes ownership of the header list, so it is not freed here.
    webkit_uri_scheme_response_set_http_headers(answer.get(), soup_headers);
    webkit_uri_scheme_request_finish_with_response(request, answer.get());
}

Headers headers_of(WebKitURISchemeRequest* request)
{
    Headers headers;
    if (auto* soup_headers = webkit_uri_scheme_request_get_http_headers(request)) {
        SoupMessageHeadersIter iter;
        soup_message_headers_iter_init(&iter, soup_headers);
        char const* name = nullptr;
        char const* value = nullptr;
        // Gives one pair for each header sent, in order; a name sent twice makes two entries.
        while (soup_message_headers_iter_next(&iter, &name, &value))
            headers.emplace_back(name, value);
    }
    return headers;
}

} // namespace

// The state of one window. `shell` refers back to the object that contains it, so an Impl must
// stay at one address; `run` keeps each behind a unique pointer for that reason.
struct GtkShell::Impl {
    App* app = nullptr;
    ShellOptions options;
    GtkWindow* gtk_window = nullptr;
    // A bare pointer: the window's container owns the view.
    WebKitWebView* view = nullptr;
    std::shared_ptr<GtkHostWindow> host_window;
    std::string label;
    GtkShell shell { *this };

    // One ipc request from its head to its call.
    struct IpcRequest {
        // The shell that took the request. For both schemes this is the one registered with the
        // web context.
        Impl* self;
        GObjectPtr<WebKitURISchemeRequest> request;
        std::string method;
        std::string path;
        std::string page_url;
        Headers headers;
        GObjectPtr<GInputStream> stream;
        // Empty until the head has passed `answer_before_body`.
        std::optional<IpcBody> body;

        // The head points into this object, so it must not outlive it or be used after its members
        // were moved out.
        IpcRequestHead head() const { return { method, path, &headers, page_url }; }
    };

    static void serve_app_origin(WebKitURISchemeRequest* request, gpointer data);
    static void serve_ipc(WebKitURISchemeRequest* request, gpointer data);
    static void read_body(std::unique_ptr<IpcRequest> pending);
    // Takes the outcome of one read: false once the request is answered or called.
    static bool took_read(std::unique_ptr<IpcRequest>& pending, gssize count, GError* error);
    void call(std::unique_ptr<IpcRequest> pending);
};

void GtkShell::Impl::serve_app_origin(WebKitURISchemeRequest* request, gpointer data)
{
    auto* self = static_cast<Impl*>(data);
    require_main_thread(self->app->main_thread(), "the app origin");
    auto const& context = self->app->context();
    // The origin of the page that asks, not of the asset asked for.
    std::string const page_origin = page_origin_of(page_url_of(request));
    auto response = serve_asset(*context.assets, webkit_uri_scheme_request_get_uri(request), app_origin, page_origin,
        context.config.security.csp);
    finish(request, IpcResponse { response.status, std::move(response.headers), std::move(response.body) });
}

void GtkShell::Impl::serve_ipc(WebKitURISchemeRequest* request, gpointer data)
{
    auto* self = static_cast<Impl*>(data);
    require_main_thread(self->app->main_thread(), "the ipc scheme");
    char const* method = webkit_uri_scheme_request_get_http_method(request);
    char const* path = webkit_uri_scheme_request_get_path(request);
    // WebKit only lends the request to this callback. The added reference keeps it alive while the
    // body arrives and the command runs, possibly long after the return.
    auto pending = std::make_unique<IpcRequest>(IpcRequest { self, add_ref(request), method ? method : "",
        path ? path : "", page_url_of(request), headers_of(request), nullptr, std::nullopt });
    // A request that can be answered from its head alone ends here, before its body is touched.
    if (auto early = answer_before_body(pending->head())) {
        finish(request, std::move(*early));
        return;
    }
    pending->body.emplace(pending->head());
    pending->stream = adopt(webkit_uri_scheme_request_get_http_body(request));
    // A request without a body has no stream; it is called with the body as just created.
    if (!pending->stream) {
        self->call(std::move(pending));
        return;
    }
    read_body(std::move(pending));
}

// Reads until the stream ends, the body outgrows its limit or nothing more is there yet. In the
// last case it starts one asynchronous read, whose callback comes back here, so a body arriving in
// three bursts passes through this function several times without holding up the loop.
void GtkShell::Impl::read_body(std::unique_ptr<IpcRequest> pending)
{
    // What the stream holds already is read at once, straight into the command's
    // buffer, so that a complete body is answered in this same turn of the main
    // loop; only a body still arriving is awaited, without blocking the loop.
    auto* stream = pending->stream.get();
    auto* pollable = G_IS_POLLABLE_INPUT_STREAM(stream) && g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(stream))
        ? G_POLLABLE_INPUT_STREAM(stream)
        : nullptr;
    for (;;) {
        auto const space = pending->body->space();
        // No space left means that the limit is reached. The test comes before each read, as a
        // read into an empty buffer would return 0 and look like the end of the body.
        if (space.empty()) {
            finish(pending->request.get(), body_too_large(page_origin_of(pending->page_url)));
            return;
        }
        // A stream that cannot be polled could block on a direct read, so it goes straight to the
        // asynchronous one.
        if (!pollable)
            break;
        GError* error = nullptr;
        gssize const count = g_pollable_input_stream_read_nonblocking(pollable, space.data(), space.size(), nullptr, &error);
        // Not a failure, only no data for now. It must be caught before `took_read`, which answers
        // every error to the page.
        if (count < 0 && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
            g_error_free(error);
            break;
        }
        if (!took_read(pending, count, error))
            return;
    }
    // Not empty: the loop tested it in its last round and nothing has been written since.
    auto const space = pending->body->space();
    // From here the callback owns the request. The buffer lies in its body, so the object must
    // live until the read has finished.
    auto* reading = pending.release();
    g_input_stream_read_async(stream, space.data(), space.size(), G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<IpcRequest> pending(static_cast<IpcRequest*>(data));
            GError* error = nullptr;
            gssize const count = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
            // On false the request has been answered or called already, and `pending` must not be
            // used again.
            if (took_read(pending, count, error))
                read_body(std::move(pending));
        },
        reading);
}

bool GtkShell::Impl::took_read(std::unique_ptr<IpcRequest>& pending, gssize count, GError* error)
{
    if (count < 0) {
        std::string const message = "the request body could not be read: " + std::string(error->message);
        g_error_free(error);
        finish(pending->request.get(), ipc_response(ErrorAnswer { json_string(message) }, page_origin_of(pending->page_url)));
        return false;
    }
    // Zero bytes is the end of the stream, so the body is complete.
    if (count == 0) {
        // `pending->self` is evaluated before the argument is built, so moving the pointer in the
        // same expression is fine.
        pending->self->call(std::move(pending));
        return false;
    }
    // Moves the body's write position on, so that the next `space` starts behind these bytes.
    pending->body->wrote(static_cast<std::size_t>(count));
    return true;
}

void GtkShell::Impl::call(std::unique_ptr<IpcRequest> pending)
{
    // Comes first, while the head still refers to whole members; the request, the page URL and the
    // headers are moved out further down.
    auto ipc_call = read_ipc_call(pending->head(), std::move(*pending->body));
    // The request is released on the main thread, where its answer is written.
    std::shared_ptr<WebKitURISchemeRequest> request = std::move(pending->request);
    auto* main = &app->main_thread();
    // The origin is computed now, since the page URL is moved into the call below. The lambda is
    // mutable because answering moves the request out of it.
    Resolver resolver([request, origin = page_origin_of(pending->page_url), main](Answer answer) mutable {
        // An answer given on the main thread while the loop runs (an inline command's)
        // goes out at once; from any other thread it is posted there.
        if (main->is_current() && gtk_main_level() > 0) {
            // Moved into a local so that the reference is dropped as soon as the answer is out,
            // even if the resolver itself lives on.
            auto const answered = std::move(request);
            finish(answered.get(), ipc_response(std::move(answer), origin));
            return;
        }
        main->post([request = std::move(request), origin = std::move(origin), answer = std::move(answer)]() mutable {
            finish(request.get(), ipc_response(std::move(answer), origin));
        });
    });
    // The command may answer before this returns, so nothing here uses the request afterwards.
    app->invoke(Webview { label, host_window, std::move(pending->page_url) }, std::move(ipc_call.command),
        std::move(ipc_call.payload), std::move(pending->headers), std::move(resolver));
}

GtkWindow* GtkShell::window() const { return m_impl.gtk_window; }
WebKitWebView* GtkShell::web_view() const { return m_impl.view; }

void GtkShell::call_async(std::string const& body, std::function<void(std::expected<std::string, std::string>)> done)
{
    require_main_thread(m_impl.app->main_thread(), "GtkShell::call_async");
    auto* boxed = new std::function<void(std::expected<std::string, std::string>)>(std::move(done));
    // The body becomes an async function of its own, so it may use `await` and `return`: "return 1
    // + 1;" gives the text "2". The line break after it keeps a closing line comment from
    // swallowing the brackets.
    std::string const serialized = "return JSON.stringify(await (async () => {\n" + body + "\n})());";
    webkit_web_view_call_async_javascript_function(
        m_impl.view, serialized.c_str(), static_cast<gssize>(serialized.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Takes the boxed callback back, so that it is freed on each of the ways out below.
            std::unique_ptr<std::function<void(std::expected<std::string, std::string>)>> done(
                static_cast<std::function<void(std::expected<std::string, std::string>)>*>(data));
            GError* error = nullptr;
            // A script that throws, or a promise that is rejected, comes out as a null value with
            // an error.
            auto value = adopt(webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error));
            if (!value) {
                std::string message = error ? error->message : "evaluation failed";
                if (error)
                    g_error_free(error);
                (*done)(std::unexpected(message));
                return;
            }
            // JSON.stringify gives no text for undefined.
            if (!jsc_value_is_string(value.get())) {
                (*done)(std::string("null"));
                return;
            }
            char* json = jsc_value_to_string(value.get());
            std::string text = json;
            g_free(json);
            (*done)(text);
        },
        boxed);
}

void GtkShell::close()
{
    require_main_thread(m_impl.app->main_thread(), "GtkShell::close");
    // Destroying the window sets off the "destroy" handler from `run`; when it was the last
    // window, the main loop ends.
    gtk_widget_destroy(GTK_WIDGET(m_impl.gtk_window));
}

std::shared_ptr<MainThread> make_main_thread() { return std::make_shared<GtkMainThread>(); }

namespace {

void apply_window_config(GtkWindow* window, WindowConfig const& config, std::optional<Icon> const& icon)
{
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_default_size(window, static_cast<int>(config.width), static_cast<int>(config.height));
    GdkGeometry geometry {};
    int hints = 0;
    // One limit is enough to set the hint, and the other gets a value that does not restrict: with
    // only `min_width` = 400 the minimum is 400 by 0.
    if (config.min_width || config.min_height) {
        geometry.min_width = static_cast<int>(config.min_width.value_or(0));
        geometry.min_height = static_cast<int>(config.min_height.value_or(0));
        hints |= GDK_HINT_MIN_SIZE;
    }
    // A missing maximum becomes the largest int: only `max_height` = 900 leaves the width
    // unbounded.
    if (config.max_width || config.max_height) {
        geometry.max_width = static_cast<int>(config.max_width.value_or(G_MAXINT));
        geometry.max_height = static_cast<int>(config.max_height.value_or(G_MAXINT));
        hints |= GDK_HINT_MAX_SIZE;
    }
    if (hints)
        gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
    gtk_window_set_position(window, config.center ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
    if (config.x && config.y)
        gtk_window_move(window, static_cast<int>(*config.x), static_cast<int>(*config.y));
    gtk_window_set_resizable(window, config.resizable);
    gtk_window_set_decorated(window, config.decorations);
    gtk_window_set_deletable(window, config.closable);
    gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
    gtk_window_set_keep_above(window, config.always_on_top);
    gtk_window_set_keep_below(window, config.always_on_bottom);
    gtk_window_set_accept_focus(window, config.focusable);
    gtk_window_set_focus_on_map(window, config.focus);
    if (config.maximized)
        gtk_window_maximize(window);
    if (config.fullscreen)
        gtk_window_fullscreen(window);
    if (config.visible_on_all_workspaces)
        gtk_window_stick(window);
    if (icon && icon->width && icon->height) {
        auto* bytes = g_bytes_new(icon->rgba.data(), icon->rgba.size());
        // Eight bits a channel with alpha, and rows of `width * 4` bytes: 128 for an icon 32
        // pixels wide. The pixbuf keeps its own reference to the bytes, so they can be released
        // below.
        auto pixbuf = adopt(gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
            static_cast<int>(icon->height), static_cast<int>(icon->width * 4)));
        gtk_window_set_icon(window, pixbuf.get());
        g_bytes_unref(bytes);
    }
}

std::string app_folder(char const* base, std::string const& identifier)
{
    gchar* path = g_build_filename(base, identifier.c_str(), nullptr);
    std::string result(path);
    g_free(path);
    return result;
}

} // namespace

// Must be called on the main thread, and returns when the last window is gone. The order matters:
// private folders before WebKit uses them, schemes before any page loads, and the set-up hook
// after all windows exist but before the loop starts.
void run(App& app, ShellOptions options)
{
    require_main_thread(app.main_thread(), "framework::gtk::run");
    auto const& context = app.context();
    auto const& identifier = context.config.identifier;
    std::string const data_dir = app_folder(g_get_user_data_dir(), identifier);
    std::string const cache_dir = app_folder(g_get_user_cache_dir(), identifier);
    // Local storage, HSTS and cached responses are the user's: no one else may read them.
    for (auto const& folder : { data_dir, cache_dir })
        if (auto ready = make_web_view_folder_private(folder); !ready)
            fatal("cannot make the web view's folder private: " + ready.error());
    // Every window uses this one data manager, through the shared web context, and so the same
    // storage and cache.
    auto manager = adopt(webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
        "base-cache-directory", cache_dir.c_str(), nullptr));
    auto web_context = adopt(webkit_web_context_new_with_website_data_manager(manager.get()));

    // Filled completely before any window is built, because the scheme handlers need the first
    // entry. Unique pointers keep each address fixed while the vector grows.
    std::vector<std::unique_ptr<GtkShell::Impl>> shells;
    for (auto const& config : context.config.windows) {
        if (!config.create)
            continue;
        auto impl = std::make_unique<GtkShell::Impl>();
        impl->app = &app;
        impl->options = options;
        impl->label = config.label;
        shells.push_back(std::move(impl));
    }
    // Without a window nothing would ever end the loop, so it is not started.
    if (shells.empty())
        return;

    // Both schemes are answered by the first window's routing: every window shares
    // the one application, and the calling web view is read from each request.
    auto* first = shells.front().get();
    webkit_web_context_register_uri_scheme(web_context.get(), "quillarium", &GtkShell::Impl::serve_app_origin, first, nullptr);
    webkit_web_context_register_uri_scheme(web_context.get(), "ipc", &GtkShell::Impl::serve_ipc, first, nullptr);
    // Marking a scheme as secure keeps WebKit from treating its content as insecure. Pages call
    // the ipc scheme from another origin, which WebKit allows only for schemes with CORS enabled.
    auto* security = webkit_web_context_get_security_manager(web_context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, "quillarium");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "quillarium");
    webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");

    // The "destroy" handlers hold a pointer to this local; it stays valid because the main loop
    // runs inside this function.
    int open_windows = 0;
    std::size_t index = 0;
    for (auto const& config : context.config.windows) {
        if (!config.create)
            continue;
        // Both loops skip the same records, so the index stays in step: with the middle one of
        // three windows not created, the third takes `shells[1]`.
        auto* impl = shells[index++].get();
        auto content = adopt(webkit_user_content_manager_new());
        // Runs before the page's own scripts, and in the top frame only, so embedded frames do not
        // get it.
        auto* script = webkit_user_script_new(std::string(page_script).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content.get(), script);
        webkit_user_script_unref(script);
        // The web context can be set only while the view is being constructed, hence
        // `g_object_new` with both properties.
        impl->view = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(), "user-content-manager", content.get(),
                nullptr));
        auto* settings = webkit_web_view_get_settings(impl->view);
        webkit_settings_set_enable_javascript(settings, !config.javascript_disabled);
        webkit_settings_set_enable_developer_extras(settings, config.devtools.value_or(false));
        if (config.user_agent)
            webkit_settings_set_user_agent(settings, config.user_agent->c_str());

        impl->gtk_window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        apply_window_config(impl->gtk_window, config, context.default_window_icon);
        // The container takes over the view's floating reference, so the view goes when the window
        // is destroyed.
        gtk_container_add(GTK_CONTAINER(impl->gtk_window), GTK_WIDGET(impl->view));
        impl->host_window = std::make_shared<GtkHostWindow>(config.label, impl->gtk_window);

        ++open_windows;
        // With two windows the count goes from 2 to 1 on the first close and to 0 on the second,
        // which ends the loop. The plus sign turns the lambda into a plain function pointer, as
        // the callback macro needs.
        g_signal_connect(impl->gtk_window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer count) {
            if (--*static_cast<int*>(count) == 0)
                gtk_main_quit();
        }), &open_windows);
        g_signal_connect(impl->view, "load-changed",
            G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                auto* impl = static_cast<GtkShell::Impl*>(data);
                // Comes after every finished load, so a reload or a navigation calls the hook
                // again.
                if (event == WEBKIT_LOAD_FINISHED && impl->options.on_page_loaded)
                    impl->options.on_page_loaded(impl->shell);
            }),
            impl);

        std::string const url = std::string(app_origin) + "/" + config.url;
        // Only starts the load; its requests are served once the main loop runs.
        webkit_web_view_load_uri(impl->view, url.c_str());
        if (config.visible)
            gtk_widget_show_all(GTK_WIDGET(impl->gtk_window));
    }

    // The loop is not running yet, so a command answered during the hook has its answer posted and
    // sent later.
    if (auto hook = app.run_setup_hook(); !hook)
        fatal("the set-up hook failed: " + hook.error());

    gtk_main();
    app.exit();
}

} // namespace framework::gtk
