/*
 * Mirrors a GTK window's visible, active and iconified state into atomics. Signal handlers write
 * the copies, and each query reads one through answer(), which first checks that the window still
 * exists.
 */
#include "framework/gtk/gtk_window.hpp"

namespace framework::gtk {

GtkHostWindow::GtkHostWindow(std::string label, GtkWindow* window)
    : Window(std::move(label))
    , m_window(window)
{
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_state_event), this);
    g_signal_connect(window, "notify::is-active", G_CALLBACK(on_notify), this);
    g_signal_connect(window, "notify::visible", G_CALLBACK(on_notify), this);
    // Signals report only later changes, so the present state is read once here; m_minimized stays
    // false until the first state event.
    refresh();
}

GtkHostWindow::~GtkHostWindow()
{
    // After "destroy" the pointer may dangle, so it is touched only while the window lives.
    // Without the disconnect, a later signal would reach a deleted object.
    if (m_alive)
        g_signal_handlers_disconnect_by_data(m_window, this);
}

void GtkHostWindow::refresh()
{
    m_visible = gtk_widget_get_visible(GTK_WIDGET(m_window));
    m_focused = gtk_window_is_active(m_window);
}

void GtkHostWindow::on_destroy(GtkWidget*, gpointer self)
{
    auto* window = static_cast<GtkHostWindow*>(self);
    window->m_alive = false;
    window->m_visible = false;
    window->m_focused = false;
}

gboolean GtkHostWindow::on_state_event(GtkWidget*, GdkEventWindowState* event, gpointer self)
{
    auto* window = static_cast<GtkHostWindow*>(self);
    // new_window_state holds the full set of flags, not just the changed ones, so restoring the
    // window clears this.
    window->m_minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    window->refresh();
    // FALSE lets the event's other handlers run.
    return FALSE;
}

void GtkHostWindow::on_notify(GObject*, GParamSpec*, gpointer self) { static_cast<GtkHostWindow*>(self)->refresh(); }

std::expected<bool, std::string> GtkHostWindow::answer(std::atomic<bool> const& flag) const
{
    if (!m_alive)
        return std::unexpected("the window is closed");
    return flag.load();
}

std::expected<bool, std::string> GtkHostWindow::is_visible_impl() const { return answer(m_visible); }
std::expected<bool, std::string> GtkHostWindow::is_focused_impl() const { return answer(m_focused); }
std::expected<bool, std::string> GtkHostWindow::is_minimized_impl() const { return answer(m_minimized); }

} // namespace framework::gtk
