#include "apps/teacher/dispatcher.hpp"

#include "core/native_export/native_export_commands.hpp"
#include "core/native_files/native_files.hpp"
#include "core/native_lan/native_lan.hpp"
#include "core/native_lan/scan_bridge.hpp"
#include "core/native_photos/photo_commands.hpp"
#include "core/native_print/native_print.hpp"
#include "core/native_print_ios/print_commands.hpp"
#include "native/apple-sign-in-bridge/sign_in.hpp"

namespace teacher {

namespace {

// Families join this table as their commands are built; an absent name falls
// through to the framework's not-found answer.
constexpr auto program_commands = framework::join_rows(sign_in::sign_in_commands, core::files::native_file_commands,
    core::desktop_print::desktop_print_commands, core::print_ios::print_handoff_commands, core::lan::native_lan_commands, core::lan::native_scan_commands,
    core::photos::native_photo_commands, core::exporting::native_export_commands);

} // namespace

std::span<framework::CommandRow const> command_table() { return program_commands; }

bool invoke_dispatcher(framework::Invoke call) { return framework::dispatch(command_table(), std::move(call)); }

} // namespace teacher
