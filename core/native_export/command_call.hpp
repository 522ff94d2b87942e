#pragma once

// What every export and share command takes first: the calling window and the
// broker, then its JSON values; and the forms of its answers.

#include "core/native_export/native_export.hpp"
#include "framework/command.hpp"
#include "framework/command_args.hpp"
#include "framework/window.hpp"

#include <expected>
#include <functional>
#include <string_view>

namespace core::export_call {

struct Taken {
    std::reference_wrapper<framework::Window const> window;
    ExportBrokerHandle broker;
};

std::expected<Taken, framework::Answer> take(framework::CommandArgs& args);

// A record that its reader refused, as the framework's argument error.
framework::Answer unreadable(framework::Invoke const& call, std::string_view key, std::string_view expectation);

framework::Answer answer(ExportError const& error);
framework::Answer answer(ShareError const& error);

} // namespace core::export_call
