#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace framework {

// The one window that may call the brokers and the program's plugins.
inline constexpr std::string_view main_window_label = "main";

// Byte-for-byte equality with "main": no case folding, no prefix match.
inline bool is_main_window_label(std::string_view label) { return label == main_window_label; }

// A top-level window as commands see it. The state queries may be asked from any
// thread; each answers a value or an error text.
class Window {
public:
    virtual ~Window() = default;

    std::string const& label() const { return m_label; }
    std::expected<bool, std::string> is_visible() const { return is_visible_impl(); }
    std::expected<bool, std::string> is_focused() const { return is_focused_impl(); }
    std::expected<bool, std::string> is_minimized() const { return is_minimized_impl(); }

    bool is_main() const { return is_main_window_label(m_label); }
    // The label, then visible, focused and not minimised, asked in that order and no
    // further than the first failure. A query that fails counts against the window.
    bool is_foreground() const
    {
        return is_main() && is_visible().value_or(false) && is_focused().value_or(false)
            && !is_minimized().value_or(true);
    }

protected:
    explicit Window(std::string label)
        : m_label(std::move(label))
    {
    }

    virtual std::expected<bool, std::string> is_visible_impl() const = 0;
    virtual std::expected<bool, std::string> is_focused_impl() const = 0;
    virtual std::expected<bool, std::string> is_minimized_impl() const = 0;

private:
    std::string m_label;
};

} // namespace framework
