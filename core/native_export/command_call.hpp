#pragma once

// What every export and share command takes first: the calling window and the
// broker, then its JSON values; and the forms of its answers.

#include "core/native_export/native_export.hpp"
#include "framework/command.hpp"
#include "framework/command_args.hpp"
#include "framework/window.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace core::exporting::export_call {

struct Taken {
    std::reference_wrapper<framework::Window const> window;
    ExportBrokerHandle broker;
};

std::expected<Taken, framework::Answer> take(framework::CommandArgs& args);

// A record that its reader refused, as the framework's argument error.
framework::Answer unreadable(framework::Invoke const& call, std::string_view key, std::string_view expectation);

// The values of a prepare, read in place: the document's Base64 text (up to 44.7 MB)
// stays in the payload, which moves into a shared block that the host's prepare
// request keeps.
struct PrepareValues {
    std::uint8_t version = 0;
    std::string operation_id;
    std::string generation;
    ContentText content;
};

// `version`, `operationId`, `generation` and `contentBase64` at the top level.
std::expected<PrepareValues, framework::Answer> read_export_prepare(framework::Invoke& call);
// A `SharePrepareRequest` under "request": exactly `version`, `family` ("share"),
// `operationId`, `generation` and `contentBase64`, each once.
std::expected<PrepareValues, framework::Answer> read_share_prepare(framework::Invoke& call);

framework::Answer answer(ExportError const& error);
framework::Answer answer(ShareError const& error);

} // namespace core::exporting::export_call
