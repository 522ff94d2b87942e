#pragma once

#include "framework/window.hpp"

#include <gtk/gtk.h>

#include <atomic>

namespace framework::gtk {

// The GTK window as commands see it. GTK signals on the main thread keep the state
// current, so the queries can be answered from any thread without touching GTK.
class GtkHostWindow final : public Window {
public:
    GtkHostWindow(std::string label, GtkWindow* window);
    ~GtkHostWindow() override;

    GtkWindow* widget() const { return m_window; }

private:
    std::expected<bool, std::string> is_visible_impl() const override;
    std::expected<bool, std::string> is_focused_impl() const override;
    std::expected<bool, std::string> is_minimized_impl() const override;
    std::expected<bool, std::string> answer(std::atomic<bool> const& flag) const;

    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_state_event(GtkWidget*, GdkEventWindowState* event, gpointer self);
    static void on_notify(GObject*, GParamSpec*, gpointer self);
    void refresh();

    GtkWindow* m_window;
    std::atomic<bool> m_alive { true };
    std::atomic<bool> m_visible { false };
    std::atomic<bool> m_focused { false };
    std::atomic<bool> m_minimized { false };
};

} // namespace framework::gtk
