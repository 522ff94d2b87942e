/*
 * Opens a GTK window with one web view, serves the page from embedded assets and answers the
 * page's ipc requests itself. Both schemes are registered on the web context before the page is
 * loaded, and their handlers run from the GTK loop and finish through the same respond helper. An
 * ipc body is read to its end and dropped, then the fixed JSON goes back. The page mode and the
 * load state live in the stack frame of run_webview_floor_host, which stays alive as long as the
 * loop runs.
 */
#include "bench/webview_floor_host.hpp"

#include "apps/teacher/app_config.hpp"
#include "assets/embedded_assets.hpp"
#include "framework/app_context.hpp"
#include "framework/assets.hpp"
#include "framework/gtk/gobject_ptr.hpp"
#include "framework/gtk/page_script.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <vector>

namespace bench {

namespace {

using framework::gtk::adopt;

constexpr char const* page_origin = "quillarium://localhost";

// Finishes `request` with `body`. The stream takes its own reference to the bytes, so the caller
// still releases the one it holds.
void respond(WebKitURISchemeRequest* request, int status, std::vector<std::pair<std::string, std::string>> const& headers,
    GBytes* body)
{
    auto stream = adopt(g_memory_input_stream_new_from_bytes(body));
    auto response = adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(body))));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
    auto* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (auto const& [name, value] : headers) {
        // WebKit takes the content type through its own setter, so this header is set there as
        // well as in the list.
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
            webkit_uri_scheme_response_set_content_type(response.get(), value.c_str());
        soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
    }
    // The response takes ownership of the header list, so it is not freed here.
    webkit_uri_scheme_response_set_http_headers(response.get(), soup_headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void serve_page(WebKitURISchemeRequest* request, gpointer)
{
    // The policy is built on the first request and reused for later ones.
    static std::string const csp = teacher::content_security_policy(teacher::service_origin());
    auto asset = framework::serve_asset(teacher::embedded_asset_table(), webkit_uri_scheme_request_get_uri(request),
        framework::app_origin, page_origin, csp);
    // g_bytes_new copies the asset, so the response doesn't depend on `asset` after this function
    // returns.
    auto* body = g_bytes_new(asset.body.data(), asset.body.size());
    respond(request, asset.status, asset.headers, body);
    g_bytes_unref(body);
}

void serve_ipc(WebKitURISchemeRequest* request, gpointer data)
{
    // `data` points at the `pages` parameter of run_webview_floor_host.
    auto const pages = *static_cast<LargeBodyPages const*>(data);
    std::vector<std::pair<std::string, std::string>> headers { { "Access-Control-Allow-Origin", page_origin } };
    auto* empty = g_bytes_new_static("", 0);
    // The page and the ipc scheme are different origins, so WebKit asks with OPTIONS before a JSON
    // POST. Without these headers the POST itself would not be sent.
    if (g_strcmp0(webkit_uri_scheme_request_get_http_method(request), "OPTIONS") == 0) {
        headers.emplace_back("Access-Control-Allow-Methods", "POST");
        headers.emplace_back("Access-Control-Allow-Headers", "Content-Type");
        respond(request, 204, headers, empty);
        g_bytes_unref(empty);
        return;
    }
    g_bytes_unref(empty);
    if (auto body = adopt(webkit_uri_scheme_request_get_http_body(request))) {
        // WebKit declares no length and hands the whole body over in one read: a
        // small buffer first, then room for the largest body. Both are fresh, as
        // the memory of a body handed on to a command must be.
        constexpr std::size_t first = 64 * 1024;
        constexpr std::size_t largest = 64 * 1024 * 1024;
        auto small = std::make_unique_for_overwrite<char[]>(first);
        gsize read = 0;
        if (!g_input_stream_read_all(body.get(), small.get(), first, &read, nullptr, nullptr))
            std::abort();
        // A full first buffer means that more may follow. A 50-byte body ends in the small buffer,
        // while one of exactly 65536 bytes still takes the large path and reads nothing more
        // there.
        if (read == first) {
            void* whole = ::mmap(nullptr, largest, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (whole == MAP_FAILED)
                std::abort();
            // The advice has to come before the copy below, since the first touch decides which
            // kind of page is faulted in. Its result is ignored because the mapping works without
            // it.
            if (pages != LargeBodyPages::system_default)
                (void)::madvise(whole, largest, pages == LargeBodyPages::huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
            std::memcpy(whole, small.get(), first);
            // The rest goes in right behind the first 64 KiB, so the body ends up in one
            // contiguous piece.
            if (!g_input_stream_read_all(body.get(), static_cast<char*>(whole) + first, largest - first, &read, nullptr, nullptr))
                std::abort();
            ::munmap(whole, largest);
        }
    }
    headers.emplace_back("Content-Type", "application/json");
    auto* answer = g_bytes_new_static(fixed_answer, std::strlen(fixed_answer));
    respond(request, 200, headers, answer);
    g_bytes_unref(answer);
}

} // namespace

// GTK must be initialised before this call, which blocks until the window is destroyed.
void run_webview_floor_host(LargeBodyPages pages, std::function<void(WebKitWebView*)> on_loaded)
{
    auto* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "quillarium", &serve_page, nullptr, nullptr);
    webkit_web_context_register_uri_scheme(context, "ipc", &serve_ipc, &pages, nullptr);
    auto* security = webkit_web_context_get_security_manager(context);
    // The page can reach the ipc scheme across origins only if it is enabled for CORS, and marking
    // both as secure keeps WebKit from treating the calls as mixed content.
    for (char const* scheme : { "quillarium", "ipc" }) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
    auto content = adopt(webkit_user_content_manager_new());
    // The script is injected at document start, ahead of the page's own scripts. The std::string
    // supplies the terminating null the C call needs.
    auto* script = webkit_user_script_new(std::string(framework::gtk::page_script).c_str(),
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), script);
    webkit_user_script_unref(script);
    // The context can be given only at construction, hence g_object_new with properties.
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content.get(), nullptr));
    auto* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1080, 700);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    // The signal handler gets a plain pointer to this object, so it has to stay in scope until
    // gtk_main returns.
    struct Loaded {
        std::function<void(WebKitWebView*)> run;
        bool started = false;
    } loaded { std::move(on_loaded) };
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        auto* loaded = static_cast<Loaded*>(data);
        // load-changed fires for several stages of a load and again on a reload; the exchange lets
        // only the first finished load through.
        if (event == WEBKIT_LOAD_FINISHED && !std::exchange(loaded->started, true))
            loaded->run(view);
    }), &loaded);
    webkit_web_view_load_uri(view, (std::string(page_origin) + "/index.html").c_str());
    gtk_widget_show_all(window);
    gtk_main();
    g_object_unref(context);
}

} // namespace bench
