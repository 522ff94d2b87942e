#pragma once

#include "framework/dialog.hpp"

namespace framework::gtk {

// The file windows as GtkFileChooserNative, transient for the calling window.
// Main thread only.
class GtkDialogService final : public DialogService {
protected:
    void show_save_impl(std::shared_ptr<Window const> owner, SaveDialogRequest request, SaveDialogSender answer) override;
    void show_open_impl(std::shared_ptr<Window const> owner, OpenDialogRequest request, OpenDialogSender answer) override;
};

} // namespace framework::gtk
