/*
 * Carries a file window request to the main thread and its answer back, and turns the entries a
 * window reports into local paths. Both post functions share one template, which returns the
 * receiver at once, so the calling thread never waits here for the user.
 */
#include "framework/dialog.hpp"

#include "framework/app.hpp"
#include "framework/ascii.hpp"

namespace framework {

namespace {

template <typename Answer, typename Request, typename Show>
oneshot::Receiver<Answer> post_window(App& app, std::shared_ptr<Window const> owner, Request request, Show show)
{
    auto [sender, receiver] = oneshot::channel<Answer>();
    auto const* service = app.state<DialogServiceHandle>();
    // The posted work must be copyable; the one sender travels in a shared slot.
    auto slot = std::make_shared<std::optional<oneshot::Sender<Answer>>>(std::move(sender));
    // The closure holds its own share of the service, so the service outlives the wait in the
    // queue.
    app.main_thread().post([service = service ? *service : nullptr, owner = std::move(owner),
                               request = std::move(request), slot, show]() mutable {
        if (service && *slot) {
            auto answer = std::move(**slot);
            // Emptied before the call, so that a second run of a copied closure would show
            // nothing.
            slot->reset();
            (service.get()->*show)(std::move(owner), std::move(request), std::move(answer));
        }
        // Without a service the sender goes with the slot and the channel closes.
    });
    // A structured binding is not moved implicitly on return, hence the explicit move.
    return std::move(receiver);
}

} // namespace

oneshot::Receiver<SaveDialogAnswer> post_save_window(App& app, std::shared_ptr<Window const> owner, SaveDialogRequest request)
{
    return post_window<SaveDialogAnswer>(app, std::move(owner), std::move(request), &DialogService::show_save);
}

oneshot::Receiver<OpenDialogAnswer> post_open_window(App& app, std::shared_ptr<Window const> owner, OpenDialogRequest request)
{
    return post_window<OpenDialogAnswer>(app, std::move(owner), std::move(request), &DialogService::show_open);
}

std::optional<std::filesystem::path> file_url_to_path(std::string_view url)
{
    auto const colon = url.find(':');
    if (colon == std::string_view::npos || !ascii::iequals(url.substr(0, colon), "file"))
        return std::nullopt;
    auto rest = url.substr(colon + 1);
    if (!rest.starts_with("//"))
        return std::nullopt;
    rest.remove_prefix(2);
    auto const slash = rest.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    auto const authority = rest.substr(0, slash);
    if (!authority.empty() && !ascii::iequals(authority, "localhost"))
        return std::nullopt;
    auto const encoded = rest.substr(slash);
    // A raw "?" or "#" starts a query or fragment; in a file name they arrive as %3F and %23 and
    // pass.
    if (encoded.find_first_of("?#") != std::string_view::npos)
        return std::nullopt;
    // A NUL sent as it is would end the path early for the system.
    if (encoded.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::string decoded;
    decoded.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] != '%') {
            decoded.push_back(encoded[i]);
            continue;
        }
        // Both digits must exist: in "/a%2" the sign is at 2 and 2 + 2 reaches the size 4, so it
        // is refused.
        if (i + 2 >= encoded.size())
            return std::nullopt;
        int const high = ascii::hex_value(encoded[i + 1]);
        int const low = ascii::hex_value(encoded[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        char const byte = static_cast<char>(high << 4 | low);
        // A decoded NUL cannot name a file.
        if (byte == '\0')
            return std::nullopt;
        decoded.push_back(byte);
        // Decoded bytes are not looked at again: "%2541" gives "%41", not "A".
        i += 2;
    }
    return std::filesystem::path(decoded);
}

std::optional<std::filesystem::path> local_path_of(DialogEntry const& entry)
{
    if (auto const* path = std::get_if<std::filesystem::path>(&entry))
        return *path;
    return file_url_to_path(std::get<DialogUrl>(entry).text);
}

} // namespace framework
