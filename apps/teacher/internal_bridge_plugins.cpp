/*
 * Turns the table of internal bridges into plugins whose handlers answer with a fixed refusal.
 * Names and handlers are matched by index, so both come from the one member table.
 */
#include "apps/teacher/internal_bridge_plugins.hpp"

#include "framework/command.hpp"

#include <array>
#include <cstddef>
#include <iterator>
#include <utility>

namespace teacher {

namespace {

// A bridge serves the page no command: every call gets the member's refusal.
template <std::size_t member>
framework::Answer refuse(framework::Invoke&)
{
    return framework::error_message(bridge_plugin_members[member].refusal);
}

// Instantiates one refuse function per table row at compile time. The row index is a template
// argument, which lets a plain function pointer carry its own refusal text.
constexpr auto handlers = []<std::size_t... member>(std::index_sequence<member...>) {
    return std::array { &framework::dispatch_every_call<framework::no_rows, &refuse<member>>... };
}(std::make_index_sequence<std::size(bridge_plugin_members)> {});

} // namespace

std::vector<framework::Plugin> bridge_plugins()
{
    std::vector<framework::Plugin> plugins;
    for (std::size_t member = 0; member < handlers.size(); ++member)
        plugins.push_back(framework::Plugin {
            .name = std::string(bridge_plugin_members[member].name),
            .handler = handlers[member],
        });
    return plugins;
}

} // namespace teacher
