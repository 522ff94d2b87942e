/*
 * Hands a URL from the page to `xdg-open` once the command's scope admits it. The dispatch table
 * routes `open_url` to a handler that reads its arguments, asks `url_allowed`, and only then calls
 * the launcher held in the managed state. A failure on that path is answered as an error message,
 * success as null. The launcher is passed in when the plugin is built, so another implementation
 * can stand in for the spawning one.
 */
#include "framework/plugins/opener_plugin.hpp"

#include "codec/utf8.hpp"
#include "framework/acl.hpp"
#include "framework/app.hpp"
#include "framework/command.hpp"
#include "framework/command_args.hpp"

#include <nlohmann/json.hpp>

#include <spawn.h>
#include <sys/wait.h>

#include <array>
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
    // The pointers borrow the strings of `argv`, which outlive the spawn call; the closing null
    // marks the end of the list.
    for (auto const& arg : argv)
        raw.push_back(const_cast<char*>(arg.c_str()));
    raw.push_back(nullptr);
    pid_t child = 0;
    // The error number comes back as the return value, not through errno, so that value is what
    // strerror is given.
    if (int error = posix_spawnp(&child, raw[0], nullptr, nullptr, raw.data(), environ); error != 0)
        return std::unexpected(std::string(std::strerror(error)));
    // An ended child stays a zombie until someone waits for it, and waiting here would hold up the
    // caller. The exit status is dropped, so success means only that the program was started.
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
        // Judged by code point, not by byte: C3 85 is a letter although it holds the byte 85,
        // while C2 85 is the control U+0085.
        if (step.well_formed && codec::is_control_character(step.code_point))
            return true;
        i += step.length;
    }
    return false;
}

bool url_allowed(AccessGrant const& access, std::string_view url)
{
    // Checked before the scope, so no allow pattern can admit such a URL.
    if (has_control_character(url))
        return false;
    return scope_admits(access, [&](std::vector<std::string> const& entries) { return matches_any(entries, url); });
}

// The plugin's state: where its URLs go.
struct OpenerState {
    std::shared_ptr<Launcher> launcher;
};

Answer open_url(Invoke& call)
{
    CommandArgs args(call);
    auto state = args.state<OpenerState>("state");
    if (!state)
        return error_message(state.error());
    auto url = args.string("url");
    if (!url)
        return error_message(url.error());
    if (!url_allowed(call.access, *url))
        return error_message("Not allowed to open url " + *url);
    if (auto launched = (*state)->launcher->launch({ "xdg-open", *url }); !launched)
        return error_message("Failed to open url " + *url + ": " + launched.error());
    return json_answer("null");
}

constexpr std::array<CommandRow, 1> commands { {
    { "open_url", &open_url },
} };

} // namespace

Plugin opener_plugin() { return opener_plugin(std::make_shared<SpawnLauncher>()); }

Plugin opener_plugin(std::shared_ptr<Launcher> launcher)
{
    return Plugin {
        .name = "opener",
        .setup = [launcher](App& app) -> std::expected<void, std::string> {
            app.try_manage<OpenerState>(launcher);
            return {};
        },
        .handler = &dispatch_table<commands>,
    };
}

} // namespace framework::plugins
