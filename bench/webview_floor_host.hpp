#pragma once

// A bare WebKitGTK window as the floor of the web view's road: the program's page on
// the program's schemes with the same page script, and an ipc scheme that reads each
// request body whole, as fast as WebKitGTK hands it over, and answers one fixed JSON.
// What a call through it costs is the web view's own part of every call.

#include <functional>

typedef struct _WebKitWebView WebKitWebView;

namespace bench {

// The JSON every ipc call is answered with; it carries what the save probe reads.
inline constexpr char const* fixed_answer = R"({"status":"saved","operationId":"00000000-0000-4000-8000-000000000000",)"
                                             R"("generation":"1","ticket":"00000000-0000-4000-8000-000000000000"})";

// The pages a large body is read into. Fresh huge pages can cost several times what
// small ones do to fault in, while huge pages another body has just given back cost
// a fraction: small pages are the floor of a process's first large body, huge pages
// that of large bodies in a row. `small` and `huge` ask for them whatever the
// system's policy; `system_default` asks for nothing, as the window's own body room
// does.
enum class LargeBodyPages { system_default, small, huge };

// Opens the window and runs the GTK loop; `on_loaded` runs once, when the page has
// loaded, and the loop ends when the window is destroyed.
void run_webview_floor_host(LargeBodyPages pages, std::function<void(WebKitWebView*)> on_loaded);

} // namespace bench
