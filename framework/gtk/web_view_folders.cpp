#include "framework/gtk/web_view_folders.hpp"

#include "framework/plugins/private_files.hpp"

namespace framework::gtk {

std::expected<void, std::string> make_web_view_folder_private(std::filesystem::path const& folder)
{
    namespace fs = std::filesystem;
    if (auto ready = plugins::ensure_private_folder(folder); !ready)
        return ready;
    // The folder's own mode is what protects the rest, so an entry that cannot be
    // tightened (not ours, gone meanwhile) is left as it is. Links are not followed:
    // what they point to is not the web view's.
    constexpr auto shared = fs::perms::group_all | fs::perms::others_all;
    std::error_code error;
    for (fs::recursive_directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        std::error_code ignored;
        auto const status = entry->symlink_status(ignored);
        if ((fs::is_directory(status) || fs::is_regular_file(status)) && (status.permissions() & shared) != fs::perms::none)
            fs::permissions(entry->path(), shared, fs::perm_options::remove, ignored);
    }
    return {};
}

} // namespace framework::gtk
