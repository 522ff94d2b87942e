#pragma once

#include <expected>
#include <string>

namespace framework {

// A top-level window as commands see it. The state queries may be asked from any
// thread; each answers a value or an error text.
class Window {
public:
    virtual ~Window() = default;

    std::string const& label() const { return m_label; }
    std::expected<bool, std::string> is_visible() const { return is_visible_impl(); }
    std::expected<bool, std::string> is_focused() const { return is_focused_impl(); }
    std::expected<bool, std::string> is_minimized() const { return is_minimized_impl(); }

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
