#pragma once

#include "framework/plugin.hpp"

#include <filesystem>

namespace framework::plugins {

// HTTP for the page, over libcurl, bounded by the command's URL scope.
//
//   fetch {"url": text, "method"?: text (default "GET"),
//          "headers"?: [[name, value], ...], "body"?: text,
//          "maxRedirections"?: number (default 20)}
//     → the request id (a number). The request starts at once on the async
//       runtime; a URL outside the scope fails with
//       "url not allowed on the configured scope: " + URL before any connection.
//   fetch_send {"rid": id}
//     → {"status", "statusText", "url" (after redirects), "headers": [[name, value], ...], "rid"}
//       once the whole response has arrived.
//   fetch_read_body {"rid": id} → the body as raw bytes; the request is then gone.
//   fetch_cancel {"rid": id} → null; a pending fetch_send fails.
//   fetch_cancel_body {"rid": id} → null; drops the request and its body.
//
// Redirects are followed only while each target lies inside the scope; one that
// leaves it fails the request with the out-of-scope text for the target. Cookies
// live in one jar shared by all requests, loaded from ".cookies" in the cache
// folder at set-up and written back at a normal exit only.
Plugin http_plugin();

// The folder the cookie jar lives in: $XDG_CACHE_HOME (or ~/.cache) / identifier.
std::filesystem::path cache_folder(std::string_view identifier);

} // namespace framework::plugins
