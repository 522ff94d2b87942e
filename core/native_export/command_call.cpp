#include "core/native_export/command_call.hpp"

#include <string>

namespace core::export_call {

std::expected<Taken, framework::Answer> take(framework::CommandArgs& args)
{
    auto window = args.window();
    if (!window)
        return std::unexpected(framework::error_message(window.error()));
    auto state = args.state<ExportBrokerHandle>("state");
    if (!state)
        return std::unexpected(framework::error_message(state.error()));
    return Taken { *window, **state };
}

framework::Answer unreadable(framework::Invoke const& call, std::string_view key, std::string_view expectation)
{
    return framework::error_message(
        framework::argument_errors::invalid_type(call.command, key, "expected " + std::string(expectation)));
}

framework::Answer answer(ExportError const& error) { return framework::error_answer(encode_export_error(error).dump()); }
framework::Answer answer(ShareError const& error) { return framework::error_answer(encode_share_error(error).dump()); }

} // namespace core::export_call
