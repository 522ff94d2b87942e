#include "framework/plugins/opener_plugin.hpp"

#include "core/codec/utf8.hpp"
#include "framework/acl.hpp"
#include "framework/command_args.hpp"

#include <nlohmann/json.hpp>

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace framework::plugins {

std::expected<void, std::string> SpawnLauncher::launch_impl(std::vector<std::string> const& argv)
{
    if (argv.empty())
        return std::unexpected("nothing to launch");
    std::vector<char*> raw;
    for (auto const& arg : argv)
        raw.push_back(const_cast<char*>(arg.c_str()));
    raw.push_back(nullptr);
    pid_t child = 0;
    if (int error = posix_spawnp(&child, raw[0], nullptr, nullptr, raw.data(), environ); error != 0)
        return std::unexpected(std::string(std::strerror(error)));
    std::thread([child] {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    }).detach();
    return {};
}

namespace {

bool matches_any(std::vector<std::string> const& entries, std::string_view url)
{
    for (auto const& entry : entries) {
        auto parsed = nlohmann::json::parse(entry, nullptr, false);
        if (!parsed.is_object())
            continue;
        auto pattern = parsed.find("url");
        if (pattern != parsed.end() && pattern->is_string() && glob_match(pattern->get<std::string>(), url))
            return true;
    }
    return false;
}

// C0 controls, DEL and the C1 controls. A glob pattern's '*' matches them like any
// other character, and what the URL is handed to may read them as line breaks or
// terminal commands; no real URL holds them raw. An ill-formed byte is no control.
bool has_control_character(std::string_view url)
{
    for (std::size_t i = 0; i < url.size();) {
        auto const step = codec::decode_utf8_step(url.substr(i));
        if (step.well_formed && codec::is_control_character(step.code_point))
            return true;
        i += step.length;
    }
    return false;
}

bool url_allowed(AccessGrant const& access, std::string_view url)
{
    if (has_control_character(url))
        return false;
    return scope_admits(access, [&](std::vector<std::string> const& entries) { return matches_any(entries, url); });
}

} // namespace

Plugin opener_plugin() { return opener_plugin(std::make_shared<SpawnLauncher>()); }

Plugin opener_plugin(std::shared_ptr<Launcher> launcher)
{
    return Plugin {
        .name = "opener",
        .handler = [launcher](Invoke call) {
            if (call.command != "open_url")
                return false;
            CommandArgs args(call);
            auto url = args.string("url");
            if (!url) {
                call.resolver.reject_message(url.error());
                return true;
            }
            if (!url_allowed(call.access, *url)) {
                call.resolver.reject_message("Not allowed to open url " + *url);
                return true;
            }
            if (auto launched = launcher->launch({ "xdg-open", *url }); !launched) {
                call.resolver.reject_message("Failed to open url " + *url + ": " + launched.error());
                return true;
            }
            call.resolver.resolve_json("null");
            return true;
        },
    };
}

} // namespace framework::plugins
