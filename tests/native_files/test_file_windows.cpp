// The system file windows as GTK shows them, under the test display.

#include "framework/dialog.hpp"
#include "framework/gtk/gtk_dialog.hpp"
#include "framework/gtk/gtk_window.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Runs the main loop until `done` holds; false after five seconds. Each turn
// blocks until the loop has something to dispatch, so a change is seen at once.
bool pump_until(std::function<bool()> const& done)
{
    bool gave_up = false;
    // The timer wakes the blocking iteration below, which could otherwise wait forever. It writes
    // to a local, so it must not outlive this call.
    guint const guard = g_timeout_add(
        5000, [](gpointer flag) { *static_cast<bool*>(flag) = true; return gboolean { G_SOURCE_REMOVE }; }, &gave_up);
    while (!done() && !gave_up)
        g_main_context_iteration(nullptr, TRUE);
    // After it fired, the source has removed itself, and removing it again would make GLib
    // complain.
    if (!gave_up)
        g_source_remove(guard);
    // Asked once more, so a condition that came true in the last turn still counts.
    return done();
}

// The file chooser window that is showing, if any.
GtkWindow* shown_chooser()
{
    GtkWindow* found = nullptr;
    // Only the list is ours to free; the windows in it stay with GTK.
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
        auto* widget = GTK_WIDGET(item->data);
        if (GTK_IS_FILE_CHOOSER(widget) && gtk_widget_get_visible(widget))
            found = GTK_WINDOW(widget);
    }
    g_list_free(toplevels);
    return found;
}

// Asks the filter about a bare name, without opening a file. Only the display name is declared in
// contains, so a rule that needs a MIME type or a URI would not match.
bool filter_shows(GtkFileFilter* filter, char const* name)
{
    GtkFileFilterInfo info {};
    info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
    info.display_name = name;
    return gtk_file_filter_filter(filter, &info);
}

// The chooser keeps ownership of the filters, so the pointers hold only while it is open; just the
// list itself is freed.
std::vector<GtkFileFilter*> filters_of(GtkWindow* chooser)
{
    std::vector<GtkFileFilter*> filters;
    GSList* list = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(chooser));
    for (GSList* item = list; item; item = item->next)
        filters.push_back(GTK_FILE_FILTER(item->data));
    g_slist_free(list);
    return filters;
}

// Shows real choosers over a real parent window and answers them by sending a response, as a
// button would. The tests run on the thread that pumps the main loop, so a wait has to go through
// pump_until; a plain block would stop GTK from ever getting there.
class FileWindows : public ::testing::Test {
protected:
    // gtk_init_check reports a display that cannot be opened, where gtk_init would end the
    // process.
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

    void SetUp() override
    {
        m_widget = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_widget_show(GTK_WIDGET(m_widget));
        owner = std::make_shared<framework::gtk::GtkHostWindow>("main", m_widget);
        // The process id keeps test runs at the same time out of each other's folder.
        folder = std::filesystem::temp_directory_path() / ("quill-windows-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
    }

    void TearDown() override
    {
        // A test that stopped at a failed assertion leaves its chooser open. It is answered and
        // pumped away first, while its parent and the service still exist; only then go the owner
        // and the widget.
        if (auto* chooser = shown_chooser())
            gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
        pump_until([] { return shown_chooser() == nullptr; });
        owner.reset();
        gtk_widget_destroy(GTK_WIDGET(m_widget));
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    // Modal over the calling window, with its title and kind.
    void expect_window(GtkWindow* chooser, char const* title, GtkFileChooserAction action) const
    {
        EXPECT_STREQ(gtk_window_get_title(chooser), title);
        EXPECT_EQ(gtk_window_get_transient_for(chooser), m_widget);
        EXPECT_TRUE(gtk_window_get_modal(chooser));
        EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)), action);
    }

    framework::gtk::GtkDialogService service;
    std::shared_ptr<framework::gtk::GtkHostWindow> owner;
    std::filesystem::path folder;

private:
    GtkWindow* m_widget = nullptr;
};

// Polls the channel without blocking. Index 1 means nothing has come yet; index 0 carries the
// answer, and any other index also ends the wait but leaves answer empty, which is why callers
// check it afterwards.
template <class T>
bool has_answer(framework::oneshot::Receiver<T>& receiver, std::optional<T>& answer)
{
    auto result = receiver.try_receive();
    if (result.index() == 0)
        answer.emplace(std::move(std::get<0>(result)));
    return result.index() != 1;
}

} // namespace

TEST_F(FileWindows, the_save_window_is_modal_over_the_caller_with_its_title_name_and_one_filter)
{
    auto [sender, receiver] = framework::oneshot::channel<framework::SaveDialogAnswer>();
    service.show_save(owner, { "保存 Quillarium 文件（请选择新文件名）", "成绩.csv", { { "csv", { "csv" } } } },
        std::move(sender));
    ASSERT_TRUE(pump_until([] { return shown_chooser() != nullptr; }));
    GtkWindow* chooser = shown_chooser();

    expect_window(chooser, "保存 Quillarium 文件（请选择新文件名）", GTK_FILE_CHOOSER_ACTION_SAVE);
    char* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser));
    EXPECT_STREQ(name, "成绩.csv");
    g_free(name);
    auto const filters = filters_of(chooser);
    ASSERT_EQ(filters.size(), 1u);
    EXPECT_STREQ(gtk_file_filter_get_name(filters[0]), "csv");
    // The extension counts in either case and only at the end after a dot, so csv alone and
    // a.csv.txt stay hidden.
    for (auto const* shown : { "a.csv", "b.CSV", "c.Csv" })
        EXPECT_TRUE(filter_shows(filters[0], shown)) << shown;
    for (auto const* hidden : { "a.pdf", "csv", "a.csv.txt" })
        EXPECT_FALSE(filter_shows(filters[0], hidden)) << hidden;

    // Choosing a new name in an existing folder answers its local path.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder.c_str());
    // GTK changes the folder asynchronously. Accepting before it reports the new one could answer
    // with a path in another folder.
    ASSERT_TRUE(pump_until([&] {
        char* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
        bool const there = current && folder == current;
        g_free(current);
        return there;
    }));
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    std::optional<framework::SaveDialogAnswer> answer;
    ASSERT_TRUE(pump_until([&] { return has_answer(receiver, answer); }));
    ASSERT_TRUE(answer);
    auto const* entry = std::get_if<framework::DialogEntry>(&*answer);
    ASSERT_TRUE(entry);
    EXPECT_EQ(framework::local_path_of(*entry), folder / "成绩.csv");
}

TEST_F(FileWindows, the_open_window_takes_several_images_under_one_filter_and_answers_dismissed_when_closed)
{
    auto [sender, receiver] = framework::oneshot::channel<framework::OpenDialogAnswer>();
    service.show_open(owner,
        { "选择 Quillarium 作业图片（最多 20 页）", { { "Images", { "png", "jpg", "jpeg", "webp" } } },
            framework::AllowMultiple::Yes },
        std::move(sender));
    ASSERT_TRUE(pump_until([] { return shown_chooser() != nullptr; }));
    GtkWindow* chooser = shown_chooser();

    expect_window(chooser, "选择 Quillarium 作业图片（最多 20 页）", GTK_FILE_CHOOSER_ACTION_OPEN);
    EXPECT_TRUE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(chooser)));
    auto const filters = filters_of(chooser);
    ASSERT_EQ(filters.size(), 1u);
    EXPECT_STREQ(gtk_file_filter_get_name(filters[0]), "Images");
    for (auto const* shown : { "a.png", "b.JPG", "c.jpeg", "d.WebP" })
        EXPECT_TRUE(filter_shows(filters[0], shown)) << shown;
    for (auto const* hidden : { "a.heic", "b.gif", "png" })
        EXPECT_FALSE(filter_shows(filters[0], hidden)) << hidden;

    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    std::optional<framework::OpenDialogAnswer> answer;
    ASSERT_TRUE(pump_until([&] { return has_answer(receiver, answer); }));
    ASSERT_TRUE(answer);
    // Closing without a choice is a value of its own; an ended channel would have left answer
    // empty and failed the check before.
    EXPECT_TRUE(std::holds_alternative<framework::DialogDismissed>(*answer));
}
