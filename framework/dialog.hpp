#pragma once

// The system's file windows: a save window and a multi-file open window. Both are
// shown on the main thread, owned by the calling window, and answer through a
// one-shot channel: a value, or the channel closed without one.

#include "framework/oneshot.hpp"
#include "framework/window.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace framework {

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions; // without the dot
};

struct SaveDialogRequest {
    std::string title;
    std::string proposed_name;
    std::vector<FileFilter> filters;
};

enum class AllowMultiple : bool { No = false, Yes = true };

struct OpenDialogRequest {
    std::string title;
    std::vector<FileFilter> filters;
    AllowMultiple multiple = AllowMultiple::No;
};

// The user closed the window without choosing.
struct DialogDismissed {
    friend bool operator==(DialogDismissed, DialogDismissed) = default;
};

// A chosen entry as the window reports it: a local path, or a URL.
struct DialogUrl {
    std::string text;
    friend bool operator==(DialogUrl const&, DialogUrl const&) = default;
};
using DialogEntry = std::variant<std::filesystem::path, DialogUrl>;

using SaveDialogAnswer = std::variant<DialogDismissed, DialogEntry>;
using OpenDialogAnswer = std::variant<DialogDismissed, std::vector<DialogEntry>>;

using SaveDialogSender = oneshot::Sender<SaveDialogAnswer>;
using OpenDialogSender = oneshot::Sender<OpenDialogAnswer>;

// Each call must come on the main thread. The service answers at most once through
// the sender; dropping it unanswered closes the channel ("no answer").
class DialogService {
public:
    virtual ~DialogService() = default;

    void show_save(std::shared_ptr<Window const> owner, SaveDialogRequest request, SaveDialogSender answer)
    {
        show_save_impl(std::move(owner), std::move(request), std::move(answer));
    }
    void show_open(std::shared_ptr<Window const> owner, OpenDialogRequest request, OpenDialogSender answer)
    {
        show_open_impl(std::move(owner), std::move(request), std::move(answer));
    }

protected:
    virtual void show_save_impl(std::shared_ptr<Window const> owner, SaveDialogRequest request, SaveDialogSender answer) = 0;
    virtual void show_open_impl(std::shared_ptr<Window const> owner, OpenDialogRequest request, OpenDialogSender answer) = 0;
};

// The managed state through which commands reach the dialog service.
using DialogServiceHandle = std::shared_ptr<DialogService>;

class App;

// Shows a window of the app's dialog service from any thread: the request goes to
// the main thread and the answer comes back through the returned receiver. Without
// a registered service the channel closes unanswered.
oneshot::Receiver<SaveDialogAnswer> post_save_window(App& app, std::shared_ptr<Window const> owner, SaveDialogRequest request);
oneshot::Receiver<OpenDialogAnswer> post_open_window(App& app, std::shared_ptr<Window const> owner, OpenDialogRequest request);

// A "file:" URL with an empty or "localhost" authority and an absolute,
// percent-decoded path; none for anything else.
std::optional<std::filesystem::path> file_url_to_path(std::string_view url);

// The local path of an entry; none for a URL that is not a local file.
std::optional<std::filesystem::path> local_path_of(DialogEntry const& entry);

} // namespace framework
