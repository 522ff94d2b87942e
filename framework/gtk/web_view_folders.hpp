#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace framework::gtk {

// Makes a folder the web view keeps its profile or its cache in the owner's alone
// (0700), creating it when absent. WebKit creates what it puts inside with modes of
// its own (0755 folders, 0644 files), which the folder's mode then hides from
// everyone else; what an earlier version left inside open to group or others is
// tightened to the owner's rights as well.
std::expected<void, std::string> make_web_view_folder_private(std::filesystem::path const& folder);

} // namespace framework::gtk
