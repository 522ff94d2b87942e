#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace framework {

// One permission of a plugin: the commands it allows or denies and, for scoped
// commands, the scope entries it contributes (each a JSON text).
struct Permission {
    std::string identifier;
    std::optional<std::string> description;
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
    std::optional<std::vector<std::string>> scope_allow;
    std::optional<std::vector<std::string>> scope_deny;
    std::optional<std::vector<std::string>> platforms;
    std::optional<std::uint32_t> version;
};

// A named group of permissions or sets of one manifest; in the `core` manifest a
// member may also name another manifest's default set as "plugin:default".
struct PermissionSet {
    std::string identifier;
    std::string description;
    std::vector<std::string> members;
};

struct PermissionManifest {
    std::optional<PermissionSet> default_set;
    std::map<std::string, Permission> permissions;
    std::map<std::string, PermissionSet> sets;
    std::optional<std::string> global_scope_schema; // JSON text
};

// Keyed by plugin name, compared byte by byte.
using ManifestTable = std::map<std::string, PermissionManifest>;

} // namespace framework
