#pragma once

// Files that hold secrets of the user (the cookie jar with its session cookie):
// readable by the owner only, and never, not even for a moment, by anyone else.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace framework::plugins {

// Creates the folder 0700 (its parents as the umask says) or, when it exists and is
// ours, takes every right of group and others away from it.
std::expected<void, std::string> ensure_private_folder(std::filesystem::path const& folder);

// Creates the file empty with mode 0600 or, when it exists and is ours, tightens it
// to 0600. Its content is left as it is.
std::expected<void, std::string> ensure_private_file(std::filesystem::path const& file);

// Replaces the file's content: written to a new 0600 file in the same folder and
// renamed over it, so a reader sees the old content or the new, and only the owner
// ever sees either. The folder is made private first (it may have gone meanwhile).
std::expected<void, std::string> replace_private_file(std::filesystem::path const& file, std::string_view content);

} // namespace framework::plugins
