#pragma once

#include "framework/plugin.hpp"
#include "platform/monotonic_clock.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>

namespace framework::plugins {

// HTTP for the page, over libcurl, bounded by the command's URL scope.
//
//   fetch {"url": text, "method"?: text (default "GET"),
//          "headers"?: [[name, value], ...], "body"?: text,
//          "maxRedirections"?: number (default 20, and never more)}
//     → the request id (a number). The request starts as soon as the connection
//       bounds below allow; a URL outside the scope fails with "url not allowed on
//       the configured scope: " + URL before any connection, and so do the methods
//       the fetch standard forbids (CONNECT, TRACE, TRACK, in any case). A header
//       name that is no HTTP token, or a value holding CR, LF or NUL, fails the
//       call; a header that the fetch standard forbids a page to set (Host, Cookie,
//       Content-Length, Proxy-*, Sec-*, ...) is left out, as a browser leaves it out.
//   fetch_send {"rid": id}
//     → {"status", "statusText", "url" (after redirects), "headers": [[name, value], ...], "rid"}
//       once the whole response has arrived. Set-Cookie and Set-Cookie2 are the
//       jar's alone and never among the headers.
//   fetch_read_body {"rid": id} → the body as raw bytes; the request is then gone.
//       A response nobody reads or cancels is dropped once it has waited its
//       lifetime, on a timer: a page that never reads a body (an error status it
//       only looks at, for one) must not hold it for good.
//   fetch_cancel {"rid": id}, fetch_cancel_body {"rid": id}
//     → null; the transfer stops, a pending fetch_send fails, and the request and
//       its body are gone.
//
// Redirects are followed only while each target lies inside the scope; one that
// leaves it fails the request with the out-of-scope text for the target. Cookies
// live in one jar shared by all requests, loaded from ".cookies" in the cache
// folder at set-up and written back at a normal exit only; the jar and its folder
// are the user's alone (0600 and 0700).
//
// All transfers run on one thread of the plugin that sleeps in libcurl's multi
// poll until a socket, a libcurl timer, the next unread response's end of life,
// the next connect deadline, a command or a body read wakes it.
//
// As a browser does, the facility opens at most six connections to one host and a
// bounded number in all; further requests wait their turn in order. The bound in
// all is a quarter of the process's descriptor limit (at most 256), so that the
// rest of the program always keeps at least half its descriptors, even while a
// connection tries two addresses at once. A host that has answered over HTTP/2
// takes up to a hundred requests on each of its connections. A request not
// connected within the connect timeout of the fetch call fails, whether it waited
// for a place or for the connection.
//
// The request bodies of transfers not yet over count against one bound in all; a
// fetch whose body would pass it fails at once. A body arriving while the room for
// unread bodies is taken waits, paused, until the page reads or drops one; only the
// bodies that have arrived and wait for the page can make it fail.

inline constexpr std::chrono::milliseconds default_connect_timeout { 30'000 };
inline constexpr std::chrono::seconds default_stall_time { 30 };
// No network a page can work over moves less than this for half a minute; what
// does is a stall, or a drip that would hold its transfer for ever.
inline constexpr long default_stall_bytes_per_second = 100;
inline constexpr std::size_t default_max_body_bytes = std::size_t { 128 } << 20;
// The front end reads each answer as it comes: API JSON of kilobytes, and files
// under /uploads of tens of megabytes. Twice the largest body lets two of those wait
// at once, while a page that forgets its bodies cannot make the process hold more.
inline constexpr std::size_t default_max_unread_body_bytes = 2 * default_max_body_bytes;
inline constexpr std::chrono::minutes default_unread_response_lifetime { 5 };
// As much as the page may leave unread: the facility holds no more for the page
// going out than coming in, and the largest body one call can carry (a document
// inside its JSON) fits five times.
inline constexpr std::size_t default_max_unsent_body_bytes = default_max_unread_body_bytes;

struct HttpSettings {
    // A request not connected within this time of its fetch call fails.
    std::chrono::milliseconds connect_timeout = default_connect_timeout;
    // A transfer moving fewer than `stall_bytes_per_second` for `stall_time` fails:
    // a server that accepts and never answers, or stops midway.
    std::chrono::seconds stall_time = default_stall_time;
    long stall_bytes_per_second = default_stall_bytes_per_second;
    // A response body that would grow beyond this fails the request; the whole body
    // is the answer of one fetch_read_body, so it is held until then.
    std::size_t max_body_bytes = default_max_body_bytes;
    // The bodies arrived or arriving that the page has not read, in all; a transfer
    // whose body would pass it waits for room, and fails only when the bodies that
    // have arrived leave too little.
    std::size_t max_unread_body_bytes = default_max_unread_body_bytes;
    // The request bodies of transfers not yet over, in all.
    std::size_t max_unsent_body_bytes = default_max_unsent_body_bytes;
    // How long an arrived response waits for its body to be read or cancelled.
    std::chrono::nanoseconds unread_response_lifetime = default_unread_response_lifetime;
    std::shared_ptr<platform::MonotonicClock const> clock = platform::system_monotonic_clock();
};

Plugin http_plugin(HttpSettings settings = {});

// The folder the cookie jar lives in: $XDG_CACHE_HOME (or ~/.cache) / identifier.
std::filesystem::path cache_folder(std::string_view identifier);

} // namespace framework::plugins
