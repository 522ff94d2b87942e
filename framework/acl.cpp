/*
 * Decides whether a caller may run a plugin command, from tables of denials and grants keyed by
 * the full command name. A denial is looked for first, then the first grant that fits the caller;
 * a command with neither is refused. A successful answer carries pointers to the scopes that bound
 * the call.
 */
#include "framework/acl.hpp"

#include <fnmatch.h>

#include <algorithm>

namespace framework {

bool glob_match(std::string_view pattern, std::string_view text)
{
    // fnmatch needs null-terminated strings, hence the copies. With flags 0 a `*` also matches
    // `/`, so one star can span several path segments of a URL.
    return fnmatch(std::string(pattern).c_str(), std::string(text).c_str(), 0) == 0;
}

namespace {

bool context_matches(CommandGrant const& grant, CallOrigin const& origin)
{
    if (grant.context == ExecutionContext::Local)
        return origin.local;
    return !origin.local && glob_match(grant.remote_url_pattern, origin.page_url);
}

bool grant_applies(CommandGrant const& grant, CallOrigin const& origin)
{
    if (!context_matches(grant, origin))
        return false;
    auto matches = [](auto const& patterns, std::string_view label) {
        return std::ranges::any_of(patterns, [&](auto const& p) { return glob_match(p, label); });
    };
    // One matching label is enough, web view or window.
    return matches(grant.webview_patterns, origin.webview_label) || matches(grant.window_patterns, origin.window_label);
}

} // namespace

std::string not_allowed_by_acl(std::string_view command) { return "Command " + std::string(command) + " not allowed by ACL"; }

std::expected<AccessGrant, std::string> check_access(AccessTables const& tables, std::string_view key,
    std::string_view plugin, CallOrigin const& origin)
{
    auto refusal = [&] { return std::unexpected(not_allowed_by_acl(key)); };
    std::string const owned_key(key);
    // Denials are matched by context alone: their window and web view patterns are not consulted.
    if (auto denied = tables.denied.find(owned_key); denied != tables.denied.end())
        if (std::ranges::any_of(denied->second, [&](auto const& g) { return context_matches(g, origin); }))
            return refusal();

    auto allowed = tables.allowed.find(owned_key);
    if (allowed == tables.allowed.end())
        return refusal();
    auto grant = std::ranges::find_if(allowed->second, [&](auto const& g) { return grant_applies(g, origin); });
    if (grant == allowed->second.end())
        return refusal();

    AccessGrant result;
    // The result points into `tables`, which must outlive it. A scope id without an entry leaves
    // the pointer null, and scope_admits then gets no allow entries from it.
    if (grant->scope_id)
        if (auto scope = tables.scopes.find(*grant->scope_id); scope != tables.scopes.end())
            result.scope = &scope->second;
    if (auto global = tables.global_scopes.find(std::string(plugin)); global != tables.global_scopes.end())
        result.global_scope = &global->second;
    return result;
}

} // namespace framework
