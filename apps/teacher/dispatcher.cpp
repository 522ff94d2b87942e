#include "apps/teacher/dispatcher.hpp"

#include "framework/app.hpp"

#include <array>

namespace teacher {

bool dispatch(std::span<CommandRow const> table, framework::Invoke call)
{
    for (auto const& row : table) {
        if (row.name != call.command)
            continue;
        if (row.run_inline) {
            row.run_inline(call);
        } else {
            auto& runtime = call.app->runtime();
            runtime.spawn(row.run_task(std::move(call)));
        }
        return true;
    }
    return false;
}

namespace {

// Rows join this table as their commands are built; an absent name falls through
// to the framework's not-found answer.
constexpr std::array<CommandRow, 0> program_commands {};

} // namespace

std::span<CommandRow const> command_table() { return program_commands; }

bool invoke_dispatcher(framework::Invoke call) { return dispatch(command_table(), std::move(call)); }

} // namespace teacher
