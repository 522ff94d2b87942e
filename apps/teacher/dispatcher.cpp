#include "apps/teacher/dispatcher.hpp"

#include "core/native_export/native_export_commands.hpp"
#include "core/native_files.hpp"
#include "framework/command.hpp"
#include "framework/app.hpp"
#include "native/apple-sign-in-bridge/sign_in.hpp"

#include <algorithm>
#include <array>
#include <string>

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
            auto resolver = call.resolver;
            runtime.spawn_command(std::move(resolver), row.run_task(std::move(call)));
        }
        return true;
    }
    return false;
}

namespace {

// Rows join this table as their commands are built; an absent name falls through
// to the framework's not-found answer.
constexpr auto program_commands = std::to_array<CommandRow>({
    { "native_apple_sign_in_capabilities", nullptr, &sign_in::native_apple_sign_in_capabilities },
    { "native_apple_sign_in_authorize", nullptr, &sign_in::native_apple_sign_in_authorize },
    { "native_file_capabilities", &core::native_file_capabilities, nullptr },
    { "native_begin_file_operation", &core::native_begin_file_operation, nullptr },
    { "native_select_save_target", nullptr, &core::native_select_save_target },
    { "native_commit_save", nullptr, &core::native_commit_save },
    { "native_cancel_file_operation", &core::native_cancel_file_operation, nullptr },
    { "native_pick_images", nullptr, &core::native_pick_images },
    { "native_read_selected_image", &core::native_read_selected_image, nullptr },
});

} // namespace

std::span<CommandRow const> command_table() { return program_commands; }

bool invoke_dispatcher(framework::Invoke call)
{
    auto const named = [&](auto const& row) { return row.name == call.command; };
    if (std::ranges::any_of(command_table(), named))
        return dispatch(command_table(), std::move(call));
    std::string const command = call.command;
    return framework::dispatch(core::native_export_commands, command, std::move(call));
}

} // namespace teacher
