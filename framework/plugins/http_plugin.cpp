#include "framework/plugins/http_plugin.hpp"

#include "framework/app.hpp"
#include "framework/command.hpp"
#include "framework/command_args.hpp"
#include "framework/plugins/http_request.hpp"
#include "framework/plugins/http_requests.hpp"
#include "framework/plugins/private_files.hpp"

#include <curl/curl.h>

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <mutex>

namespace framework::plugins {

namespace {

using http::HttpRequests;

std::expected<HttpRequests*, std::string> requests_of(Invoke const& call)
{
    return CommandArgs(call).state<HttpRequests>("state");
}

Answer fetch(Invoke& call)
{
    auto requests = requests_of(call);
    if (!requests)
        return error_message(requests.error());
    auto request = http::read_request(call);
    if (!request)
        return error_message(request.error());
    return (*requests)->start(std::move(*request));
}

// The facility and the request id the call names.
std::expected<std::pair<HttpRequests*, std::uint64_t>, std::string> named_request(Invoke const& call)
{
    auto requests = requests_of(call);
    if (!requests)
        return std::unexpected(requests.error());
    CommandArgs args(call);
    auto rid = args.unsigned_integer("rid");
    if (!rid)
        return std::unexpected(rid.error());
    return std::pair { *requests, *rid };
}

// The waiting send is registered on the calling thread, so that a cancel or an exit
// the page sends next finds it; only the wait for the transfer's end runs on the
// runtime.
Deferred fetch_send(Invoke& call)
{
    auto named = named_request(call);
    return named ? named->first->send(named->second) : Deferred(error_message(named.error()));
}

Answer fetch_read_body(Invoke& call)
{
    auto named = named_request(call);
    return named ? named->first->read_body(named->second) : error_message(named.error());
}

Answer fetch_cancel(Invoke& call)
{
    auto named = named_request(call);
    return named ? named->first->cancel(named->second) : error_message(named.error());
}

constexpr std::array<CommandRow, 5> commands { {
    { "fetch", &fetch },
    { "fetch_send", &fetch_send },
    { "fetch_read_body", &fetch_read_body },
    { "fetch_cancel", &fetch_cancel },
    { "fetch_cancel_body", &fetch_cancel },
} };

std::once_flag curl_ready;

} // namespace

std::filesystem::path cache_folder(std::string_view identifier)
{
    std::filesystem::path root;
    if (char const* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/')
        root = xdg;
    else if (char const* home = std::getenv("HOME"); home && home[0] == '/')
        root = std::filesystem::path(home) / ".cache";
    else if (passwd const* user = getpwuid(getuid()); user && user->pw_dir)
        root = std::filesystem::path(user->pw_dir) / ".cache";
    else
        root = "/tmp";
    return root / std::string(identifier);
}

Plugin http_plugin(HttpSettings settings)
{
    return Plugin {
        .name = "http",
        .setup = [settings](App& app) -> std::expected<void, std::string> {
            std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
            app.try_manage<HttpRequests>(settings);
            auto const folder = cache_folder(app.context().config.identifier);
            if (auto ready = ensure_private_folder(folder); !ready)
                return std::unexpected("cannot create the cache folder: " + ready.error());
            return app.state<HttpRequests>()->jar().load(folder / ".cookies");
        },
        .handler = &dispatch_table<commands>,
        .on_exit = [](App& app) {
            auto* requests = app.state<HttpRequests>();
            if (!requests)
                return;
            // Transfers still running could set cookies while the jar is written.
            requests->stop();
            // Nobody is left to tell at exit; the cookies of this run are then lost,
            // as after a fatal end.
            (void)requests->jar().write();
        },
    };
}

} // namespace framework::plugins
