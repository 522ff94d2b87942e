#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace framework {

// The allow and deny entries that bound a scoped plugin command, each a JSON
// object as the capability wrote it (for example {"url": "https://…/api/*"}).
struct CommandScope {
    std::vector<std::string> allow; // JSON texts
    std::vector<std::string> deny;
};

enum class ExecutionContext : std::uint8_t { Local, Remote };

struct CommandGrant {
    std::optional<std::uint64_t> scope_id;
    std::vector<std::string> window_patterns;  // globs over the window label
    std::vector<std::string> webview_patterns; // globs over the web view label
    ExecutionContext context = ExecutionContext::Local;
    std::string remote_url_pattern; // only for a remote context
};

// The resolved grants that decide which plugin commands a caller may reach. Keys
// are "plugin:" + plugin + "|" + command.
struct AccessTables {
    std::map<std::string, std::vector<CommandGrant>> allowed;
    std::map<std::string, std::vector<CommandGrant>> denied;
    std::map<std::uint64_t, CommandScope> scopes;
    std::map<std::string, CommandScope> global_scopes;
};

struct CallOrigin {
    std::string window_label;
    std::string webview_label;
    bool local = false;     // the page is the app's own content
    std::string page_url;   // for remote grants
};

struct AccessGrant {
    CommandScope const* scope = nullptr;        // of the applicable grant, if any
    CommandScope const* global_scope = nullptr; // of the plugin, if any
};

// Whether the grant's scopes admit a value: a deny entry of either scope refuses it,
// else an allow entry of either admits it. `matches_any(entries)` tells whether one
// of a scope's entries matches the value.
template <class MatchesAny>
bool scope_admits(AccessGrant const& access, MatchesAny matches_any)
{
    bool allowed = false;
    for (auto const* scope : { access.scope, access.global_scope }) {
        if (!scope)
            continue;
        if (matches_any(scope->deny))
            return false;
        allowed = allowed || matches_any(scope->allow);
    }
    return allowed;
}

// The refusal of a command the caller may not reach.
std::string not_allowed_by_acl(std::string_view command);

// Checks one plugin command against the tables: a denial first, then an applicable
// grant. Answers the refusal text when the call may not go on.
std::expected<AccessGrant, std::string> check_access(AccessTables const& tables, std::string_view key,
    std::string_view plugin, CallOrigin const& origin);

// Shell-style glob match with fnmatch rules; the patterns are our own constants.
bool glob_match(std::string_view pattern, std::string_view text);

} // namespace framework
