/*
 * Reads the usage counters of the HTTP plugin out of the application's state and waits on them
 * with a limit. The state is looked up first in each function, and its absence ends the call
 * early.
 */
#include "framework/testing/http_probes.hpp"

#include "framework/plugins/http_requests.hpp"

namespace framework::testing {

using plugins::http::HttpRequests;

std::optional<HttpUsage> http_usage(App const& app)
{
    auto const* requests = app.state<HttpRequests>();
    if (!requests)
        return std::nullopt;
    // Filled by position: the order must follow the fields of HttpUsage, which all have one type,
    // so a swap would still compile.
    return HttpUsage { requests->named(), requests->live_transfers().count(), requests->peak_body_bytes(),
        requests->unread_body_bytes(), requests->unsent_body_bytes(), requests->sockets().count(),
        requests->sockets().peak() };
}

bool wait_for_freed_transfers(App const& app, std::chrono::milliseconds limit)
{
    auto const* requests = app.state<HttpRequests>();
    return requests && requests->live_transfers().wait_for(0, limit);
}

bool wait_for_open_sockets(App const& app, std::size_t count, std::chrono::milliseconds limit)
{
    auto const* requests = app.state<HttpRequests>();
    return requests && requests->sockets().wait_for(count, limit);
}

} // namespace framework::testing
