/*
 * Shows the save and open windows as native GTK dialogs and answers through the sender that came
 * with the request. A show method builds the dialog, hangs the sender on it, connects a response
 * handler and returns while the window is still open. The handler later adopts the dialog's
 * reference, takes the sender back, answers, and lets both go, so the dialog object carries all
 * the state between the two steps.
 */
#include "framework/gtk/gtk_dialog.hpp"

#include "framework/gtk/gobject_ptr.hpp"
#include "framework/gtk/gtk_window.hpp"

#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <string_view>

namespace framework::gtk {

namespace {

// The owner's GtkWindow while it still exists; a closed window answers its state
// queries with an error.
GtkWindow* parent_of(std::shared_ptr<Window const> const& owner)
{
    // A null owner or a window of another kind gives null here, and the dialog then opens without
    // a parent.
    auto const* host = dynamic_cast<GtkHostWindow const*>(owner.get());
    if (!host || !host->is_visible())
        return nullptr;
    return host->widget();
}

// GTK matches patterns case-sensitively; "Report.PDF" must still show under "pdf".
std::string any_case_pattern(std::string_view extension)
{
    // "tar.gz" becomes "*.[tT][aA][rR].[gG][zZ]": letters turn into pairs, the dot stays as it is.
    std::string pattern = "*.";
    for (char c : extension) {
        if (g_ascii_isalpha(c)) {
            pattern += '[';
            pattern += g_ascii_tolower(c);
            pattern += g_ascii_toupper(c);
            pattern += ']';
        } else {
            pattern += c;
        }
    }
    return pattern;
}

void add_filters(GtkFileChooser* chooser, std::vector<FileFilter> const& filters)
{
    for (auto const& filter : filters) {
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
        for (auto const& extension : filter.extensions)
            gtk_file_filter_add_pattern(gtk_filter, any_case_pattern(extension).c_str());
        gtk_file_chooser_add_filter(chooser, gtk_filter); // takes the floating reference
    }
}

DialogEntry entry_of(GFile* file)
{
    // GIO gives no path for a file without a local one, such as a remote share; its URI is
    // reported instead. Both strings are the caller's to free, after the entry has copied them.
    if (char* path = g_file_get_path(file)) {
        DialogEntry entry { std::filesystem::path(path) };
        g_free(path);
        return entry;
    }
    char* uri = g_file_get_uri(file);
    DialogEntry entry { DialogUrl { uri ? uri : "" } };
    g_free(uri);
    return entry;
}

// The sender lives as long as the native dialog: if the dialog goes away without a
// response, the sender goes with it and the channel closes.
template <class Sender>
struct Pending {
    // Optional so that the sender can be taken out while the box stays attached to the dialog.
    std::optional<Sender> sender;
};

template <class Sender>
void attach(GtkFileChooserNative* native, Sender sender)
{
    auto* pending = new Pending<Sender> { std::move(sender) };
    // GLib runs the deleter when the dialog is finalized, which also frees the box after a normal
    // answer.
    g_object_set_data_full(G_OBJECT(native), "quill-pending", pending,
        [](gpointer data) { delete static_cast<Pending<Sender>*>(data); });
}

template <class Sender>
std::optional<Sender> take_sender(GtkNativeDialog* native)
{
    // The cast is unchecked: `Sender` must be the type `attach` was given for this dialog, so each
    // handler names the one its show method passed.
    auto* pending = static_cast<Pending<Sender>*>(g_object_get_data(G_OBJECT(native), "quill-pending"));
    if (!pending || !pending->sender)
        return std::nullopt;
    auto sender = std::move(pending->sender);
    // A repeated take finds the slot empty, so no second answer can be sent.
    pending->sender.reset();
    return sender;
}

void on_save_response(GtkNativeDialog* native, gint response, gpointer)
{
    // The dialog's own reference, taken when it was shown.
    auto const owned = adopt(native);
    auto sender = take_sender<SaveDialogSender>(native);
    if (sender) {
        if (response == GTK_RESPONSE_ACCEPT) {
            if (auto const file = adopt(gtk_file_chooser_get_file(GTK_FILE_CHOOSER(native))))
                (void)std::move(*sender).send(SaveDialogAnswer { entry_of(file.get()) });
            // No file despite an accept: the sender closes the channel below.
        } else {
            (void)std::move(*sender).send(SaveDialogAnswer { DialogDismissed {} });
        }
    }
    // Dropped before `owned` releases the dialog at the end of the scope.
    sender.reset();
}

void on_open_response(GtkNativeDialog* native, gint response, gpointer)
{
    auto const owned = adopt(native);
    auto sender = take_sender<OpenDialogSender>(native);
    if (sender) {
        if (response == GTK_RESPONSE_ACCEPT) {
            std::vector<DialogEntry> entries;
            // The list and the files in it belong to this function. `entry_of` only borrows a
            // file, so everything is freed after the loop.
            GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(native));
            for (GSList* item = files; item; item = item->next)
                entries.push_back(entry_of(G_FILE(item->data)));
            g_slist_free_full(files, g_object_unref);
            (void)std::move(*sender).send(OpenDialogAnswer { std::move(entries) });
        } else {
            (void)std::move(*sender).send(OpenDialogAnswer { DialogDismissed {} });
        }
    }
    sender.reset();
}

} // namespace

void GtkDialogService::show_save_impl(std::shared_ptr<Window const> owner, SaveDialogRequest request, SaveDialogSender answer)
{
    require_main_thread(m_main_thread, "the save file window");
    // Null labels leave the button texts to GTK.
    GtkFileChooserNative* native = gtk_file_chooser_native_new(request.title.c_str(), parent_of(owner),
        GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(native);
    // GTK itself asks before an existing file is chosen, so an accept already includes the user's
    // consent to replace it.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    // Allows places without a local path, which is why an entry can be a URL.
    gtk_file_chooser_set_local_only(chooser, FALSE);
    gtk_file_chooser_set_current_name(chooser, request.proposed_name.c_str());
    add_filters(chooser, request.filters);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    // Attached before the dialog is shown, so the handler finds the sender whenever a response
    // comes.
    attach(native, std::move(answer));
    g_signal_connect(native, "response", G_CALLBACK(on_save_response), nullptr);
    // The reference from the constructor is not released here; the response handler adopts it.
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void GtkDialogService::show_open_impl(std::shared_ptr<Window const> owner, OpenDialogRequest request, OpenDialogSender answer)
{
    require_main_thread(m_main_thread, "the open file window");
    GtkFileChooserNative* native = gtk_file_chooser_native_new(request.title.c_str(), parent_of(owner),
        GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(native);
    // The answer is a list either way; this only decides whether the user may pick more than one
    // file.
    gtk_file_chooser_set_select_multiple(chooser, request.multiple == AllowMultiple::Yes);
    gtk_file_chooser_set_local_only(chooser, FALSE);
    add_filters(chooser, request.filters);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    attach(native, std::move(answer));
    g_signal_connect(native, "response", G_CALLBACK(on_open_response), nullptr);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

} // namespace framework::gtk
