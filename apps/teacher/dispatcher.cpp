#include "apps/teacher/dispatcher.hpp"

#include "core/native_files.hpp"
#include "core/native_lan/native_lan.hpp"
#include "core/native_lan/scan_bridge.hpp"
#include "framework/app.hpp"
#include "native/apple-sign-in-bridge/sign_in.hpp"

#include <algorithm>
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

// Families whose bodies return their answer; their rows join the table above once
// it takes such rows. Names are unique, so where they are compared changes nothing.
constexpr auto answering_families = std::to_array<std::span<framework::CommandRow const> (*)()>({
    &core::lan_command_rows,
    &core::scan_command_rows,
});

} // namespace

std::span<CommandRow const> command_table() { return program_commands; }

bool invoke_dispatcher(framework::Invoke call)
{
    for (auto family : answering_families) {
        auto const rows = family();
        if (std::ranges::any_of(rows, [&](framework::CommandRow const& row) { return row.name == call.command; }))
            return framework::dispatch(rows, std::move(call));
    }
    return dispatch(command_table(), std::move(call));
}

} // namespace teacher
