#include "framework/gtk/gtk_shell.hpp"

#include "framework/fatal.hpp"
#include "framework/gtk/gtk_main_thread.hpp"
#include "framework/gtk/gtk_window.hpp"
#include "framework/gtk/page_script.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <memory>

namespace framework::gtk {

namespace {

// "scheme://host" of a URL, or the app origin when the web view has none yet.
std::string origin_of(char const* url)
{
    if (!url || !*url)
        return std::string(app_origin);
    std::string_view text(url);
    auto const scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos)
        return std::string(app_origin);
    auto const host_end = text.find('/', scheme_end + 3);
    return std::string(text.substr(0, host_end));
}

std::string page_url_of(WebKitURISchemeRequest* request)
{
    auto* view = webkit_uri_scheme_request_get_web_view(request);
    char const* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    return uri ? uri : "";
}

void finish(WebKitURISchemeRequest* request, int status, std::vector<std::pair<std::string, std::string>> const& headers,
    std::vector<std::uint8_t> body)
{
    auto* bytes = g_bytes_new(body.data(), body.size());
    auto* stream = g_memory_input_stream_new_from_bytes(bytes);
    auto* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    auto* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (auto const& [name, value] : headers) {
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
            webkit_uri_scheme_response_set_content_type(response, value.c_str());
        soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, soup_headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

} // namespace

struct GtkShell::Impl {
    App* app = nullptr;
    ShellOptions options;
    GtkWindow* gtk_window = nullptr;
    WebKitWebView* view = nullptr;
    std::shared_ptr<GtkHostWindow> host_window;
    std::string label;
    GtkShell shell { *this };

    static void serve_app_origin(WebKitURISchemeRequest* request, gpointer data);
    static void serve_ipc(WebKitURISchemeRequest* request, gpointer data);
    void answer_ipc(WebKitURISchemeRequest* request, std::vector<std::uint8_t> body);
};

void GtkShell::Impl::serve_app_origin(WebKitURISchemeRequest* request, gpointer data)
{
    auto* self = static_cast<Impl*>(data);
    auto const& context = self->app->context();
    std::string const page_origin = origin_of(page_url_of(request).c_str());
    auto response = serve_asset(*context.assets, webkit_uri_scheme_request_get_uri(request), app_origin, page_origin,
        context.config.security.csp);
    finish(request, response.status, response.headers, std::move(response.body));
}

void GtkShell::Impl::serve_ipc(WebKitURISchemeRequest* request, gpointer data)
{
    auto* self = static_cast<Impl*>(data);
    std::string const page_origin = origin_of(page_url_of(request).c_str());
    char const* method = webkit_uri_scheme_request_get_http_method(request);
    if (method && g_ascii_strcasecmp(method, "OPTIONS") == 0) {
        finish(request, 204,
            { { "Access-Control-Allow-Origin", page_origin }, { "Access-Control-Allow-Methods", "POST" },
                { "Access-Control-Allow-Headers", "Content-Type" } },
            {});
        return;
    }

    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    if (!body) {
        self->answer_ipc(request, {});
        return;
    }
    // The body is read without blocking the main loop; the request stays referenced
    // until its answer is written.
    struct Reading {
        Impl* self;
        WebKitURISchemeRequest* request;
        GOutputStream* sink;
    };
    auto* reading = new Reading { self, WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)),
        g_memory_output_stream_new_resizable() };
    g_output_stream_splice_async(
        reading->sink, body,
        static_cast<GOutputStreamSpliceFlags>(G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE | G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET),
        G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Reading> reading(static_cast<Reading*>(data));
            GError* error = nullptr;
            g_output_stream_splice_finish(G_OUTPUT_STREAM(source), result, &error);
            std::vector<std::uint8_t> bytes;
            if (error) {
                g_error_free(error);
            } else {
                auto* memory = G_MEMORY_OUTPUT_STREAM(reading->sink);
                auto const* begin = static_cast<std::uint8_t const*>(g_memory_output_stream_get_data(memory));
                bytes.assign(begin, begin + g_memory_output_stream_get_data_size(memory));
            }
            reading->self->answer_ipc(reading->request, std::move(bytes));
            g_object_unref(reading->sink);
            g_object_unref(reading->request);
        },
        reading);
    g_object_unref(body);
}

void GtkShell::Impl::answer_ipc(WebKitURISchemeRequest* request, std::vector<std::uint8_t> body)
{
    char const* path = webkit_uri_scheme_request_get_path(request);
    std::string command;
    if (path) {
        char* decoded = g_uri_unescape_string(*path == '/' ? path + 1 : path, nullptr);
        command = decoded ? decoded : "";
        g_free(decoded);
    }

    Headers headers;
    bool raw = false;
    if (auto* soup_headers = webkit_uri_scheme_request_get_http_headers(request)) {
        SoupMessageHeadersIter iter;
        soup_message_headers_iter_init(&iter, soup_headers);
        char const* name = nullptr;
        char const* value = nullptr;
        while (soup_message_headers_iter_next(&iter, &name, &value)) {
            headers.emplace_back(name, value);
            if (g_ascii_strcasecmp(name, "Content-Type") == 0)
                raw = g_str_has_prefix(value, "application/octet-stream");
        }
    }

    Payload payload;
    if (raw)
        payload = BytesPayload { std::move(body) };
    else if (body.empty())
        payload = JsonPayload { "{}" };
    else
        payload = JsonPayload { std::string(body.begin(), body.end()) };

    std::string const page_url = page_url_of(request);
    std::string const page_origin = origin_of(page_url.c_str());
    g_object_ref(request);
    auto* main = &app->main_thread();
    Resolver resolver([request, page_origin, main](Answer answer) {
        main->post([request, page_origin, answer = std::move(answer)]() mutable {
            std::vector<std::pair<std::string, std::string>> headers { { "Access-Control-Allow-Origin", page_origin } };
            int status = 200;
            std::vector<std::uint8_t> bytes;
            if (auto* json = std::get_if<JsonAnswer>(&answer)) {
                headers.emplace_back("Content-Type", "application/json");
                bytes.assign(json->text.begin(), json->text.end());
            } else if (auto* raw_answer = std::get_if<BytesAnswer>(&answer)) {
                headers.emplace_back("Content-Type", "application/octet-stream");
                bytes = std::move(raw_answer->bytes);
            } else {
                auto const& error = std::get<ErrorAnswer>(answer);
                status = 400;
                headers.emplace_back("Content-Type", "application/json");
                bytes.assign(error.json.begin(), error.json.end());
            }
            finish(request, status, headers, std::move(bytes));
            g_object_unref(request);
        });
    });
    app->invoke(Webview { label, host_window, page_url }, std::move(command), std::move(payload), std::move(headers),
        std::move(resolver));
}

GtkWindow* GtkShell::window() const { return m_impl.gtk_window; }
WebKitWebView* GtkShell::web_view() const { return m_impl.view; }

void GtkShell::call_async(std::string const& body, std::function<void(std::expected<std::string, std::string>)> done)
{
    auto* boxed = new std::function<void(std::expected<std::string, std::string>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        m_impl.view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(std::expected<std::string, std::string>)>> done(
                static_cast<std::function<void(std::expected<std::string, std::string>)>*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!value) {
                std::string message = error ? error->message : "evaluation failed";
                if (error)
                    g_error_free(error);
                (*done)(std::unexpected(message));
                return;
            }
            char* json = jsc_value_to_json(value, 0);
            std::string text = json ? json : "null";
            g_free(json);
            g_object_unref(value);
            (*done)(text);
        },
        boxed);
}

void GtkShell::close() { gtk_widget_destroy(GTK_WIDGET(m_impl.gtk_window)); }

std::shared_ptr<MainThread> make_main_thread() { return std::make_shared<GtkMainThread>(); }

namespace {

void apply_window_config(GtkWindow* window, WindowConfig const& config, std::optional<Icon> const& icon)
{
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_default_size(window, static_cast<int>(config.width), static_cast<int>(config.height));
    GdkGeometry geometry {};
    int hints = 0;
    if (config.min_width || config.min_height) {
        geometry.min_width = static_cast<int>(config.min_width.value_or(0));
        geometry.min_height = static_cast<int>(config.min_height.value_or(0));
        hints |= GDK_HINT_MIN_SIZE;
    }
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
        auto* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
            static_cast<int>(icon->height), static_cast<int>(icon->width * 4));
        gtk_window_set_icon(window, pixbuf);
        g_object_unref(pixbuf);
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

void run(App& app, ShellOptions options)
{
    auto const& context = app.context();
    auto const& identifier = context.config.identifier;
    std::string const data_dir = app_folder(g_get_user_data_dir(), identifier);
    std::string const cache_dir = app_folder(g_get_user_cache_dir(), identifier);
    auto* manager = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
        cache_dir.c_str(), nullptr);
    auto* web_context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);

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
    if (shells.empty())
        return;

    // Both schemes are answered by the first window's routing: every window shares
    // the one application, and the calling web view is read from each request.
    auto* first = shells.front().get();
    webkit_web_context_register_uri_scheme(web_context, "quillarium", &GtkShell::Impl::serve_app_origin, first, nullptr);
    webkit_web_context_register_uri_scheme(web_context, "ipc", &GtkShell::Impl::serve_ipc, first, nullptr);
    auto* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "quillarium");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "quillarium");
    webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");

    int open_windows = 0;
    std::size_t index = 0;
    for (auto const& config : context.config.windows) {
        if (!config.create)
            continue;
        auto* impl = shells[index++].get();
        auto* content = webkit_user_content_manager_new();
        auto* script = webkit_user_script_new(std::string(page_script).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
        impl->view = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content, nullptr));
        g_object_unref(content);
        auto* settings = webkit_web_view_get_settings(impl->view);
        webkit_settings_set_enable_javascript(settings, !config.javascript_disabled);
        webkit_settings_set_enable_developer_extras(settings, config.devtools.value_or(false));
        if (config.user_agent)
            webkit_settings_set_user_agent(settings, config.user_agent->c_str());

        impl->gtk_window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        apply_window_config(impl->gtk_window, config, context.default_window_icon);
        gtk_container_add(GTK_CONTAINER(impl->gtk_window), GTK_WIDGET(impl->view));
        impl->host_window = std::make_shared<GtkHostWindow>(config.label, impl->gtk_window);

        ++open_windows;
        g_signal_connect(impl->gtk_window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer count) {
            if (--*static_cast<int*>(count) == 0)
                gtk_main_quit();
        }), &open_windows);
        g_signal_connect(impl->view, "load-changed",
            G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                auto* impl = static_cast<GtkShell::Impl*>(data);
                if (event == WEBKIT_LOAD_FINISHED && impl->options.on_page_loaded)
                    impl->options.on_page_loaded(impl->shell);
            }),
            impl);

        std::string const url = std::string(app_origin) + "/" + config.url;
        webkit_web_view_load_uri(impl->view, url.c_str());
        if (config.visible)
            gtk_widget_show_all(GTK_WIDGET(impl->gtk_window));
    }

    if (auto hook = app.run_setup_hook(); !hook)
        fatal("the set-up hook failed: " + hook.error());

    gtk_main();
    app.exit();
    g_object_unref(web_context);
}

} // namespace framework::gtk
