#include "framework/gtk/gtk_main_thread.hpp"

#include <glib.h>

namespace framework::gtk {

GtkMainThread::GtkMainThread()
    : m_thread(std::this_thread::get_id())
{
}

void GtkMainThread::post(std::function<void()> work)
{
    auto* boxed = new std::function<void()>(std::move(work));
    // An idle source always runs later, even when posted from the main thread itself.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool GtkMainThread::is_current() const { return std::this_thread::get_id() == m_thread; }

} // namespace framework::gtk
