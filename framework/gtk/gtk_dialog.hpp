#pragma once

#include "framework/dialog.hpp"
#include "framework/gtk/gtk_main_thread.hpp"

namespace framework::gtk {

// The file windows as GtkFileChooserNative, transient for the calling window.
// Created and used on the main thread only.
class GtkDialogService final : public DialogService {
protected:
    void show_save_impl(std::shared_ptr<Window const> owner, SaveDialogRequest request, SaveDialogSender answer) override;
    void show_open_impl(std::shared_ptr<Window const> owner, OpenDialogRequest request, OpenDialogSender answer) override;

private:
    GtkMainThread m_main_thread;
};

} // namespace framework::gtk
