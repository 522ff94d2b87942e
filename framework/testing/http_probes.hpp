#pragma once

// What the HTTP facility holds, read by tests and benchmarks that check it stays
// bounded. Linked by them only; no command reaches it.

#include "framework/app.hpp"

#include <chrono>
#include <cstddef>
#include <optional>

namespace framework::testing {

// What the facility holds at this moment, for checks that it stays bounded.
struct HttpUsage {
    std::size_t requests = 0;        // ids the page can still name
    std::size_t live_transfers = 0;  // transfer records not yet freed, on the network or not
    std::size_t peak_body_bytes = 0; // the most body bytes any one transfer has held
    std::size_t unread_body_bytes = 0; // body bytes held or set aside for the page now, in all
    std::size_t unsent_body_bytes = 0; // request body bytes held for transfers not yet over
    std::size_t open_sockets = 0;
    std::size_t peak_sockets = 0;    // the most sockets open at once
};
// Nothing when the application has no http plugin set up.
std::optional<HttpUsage> http_usage(App const& app);
// Waits until every transfer record is freed, on whichever thread lets go of it last;
// false after `limit`, or when the application has no http plugin set up.
bool wait_for_freed_transfers(App const& app, std::chrono::milliseconds limit);
// Waits until the facility has `count` sockets open; false after `limit`, or when the
// application has no http plugin set up.
bool wait_for_open_sockets(App const& app, std::size_t count, std::chrono::milliseconds limit);

} // namespace framework::testing
