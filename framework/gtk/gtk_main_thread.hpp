#pragma once

#include "framework/runtime.hpp"

#include <thread>

namespace framework::gtk {

// The GTK main loop's thread. Must be created on that thread.
class GtkMainThread final : public MainThread {
public:
    GtkMainThread();
    void post(std::function<void()> work) override;
    bool is_current() const override;

private:
    std::thread::id m_thread;
};

} // namespace framework::gtk
