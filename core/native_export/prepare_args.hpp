#pragma once

// The JSON values of the two prepare commands, read On-Demand so that the
// document's Base64 text (up to 44.7 MB) is found in place inside the payload and
// never copied: the payload moves into the arguments, and on to the host with the
// prepare request. Errors are the framework's argument errors.

#include "core/native_export/export_host.hpp"
#include "framework/invoke.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace core {

struct PrepareArgs {
    std::uint8_t version = 0;
    std::string operation_id;
    std::string generation;
    // The text inside the payload, which the arguments now own; or, when the text
    // had escapes, the unescaped copy.
    ContentText content;
};

// `version`, `operationId`, `generation` and `contentBase64` at the top level.
std::expected<PrepareArgs, std::string> read_export_prepare_args(framework::Invoke& call);
// A `SharePrepareRequest` under `request`: exactly `version`, `family` ("share"),
// `operationId`, `generation` and `contentBase64`, each once.
std::expected<PrepareArgs, std::string> read_share_prepare_args(framework::Invoke& call);

} // namespace core
