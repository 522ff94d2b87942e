#pragma once

// The JSON values of the two prepare commands, read On-Demand so that the
// document's Base64 text (up to 44.7 MB) is found in place inside the payload and
// never copied. Errors are the framework's argument errors.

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
    // Points into the payload; `unescaped` holds the text instead when it had escapes.
    std::string_view raw_content;
    std::optional<std::string> unescaped;

    std::string_view content() const { return unescaped ? std::string_view(*unescaped) : raw_content; }
};

// `version`, `operationId`, `generation` and `contentBase64` at the top level.
std::expected<PrepareArgs, std::string> read_export_prepare_args(framework::Invoke& call);
// A `SharePrepareRequest` under `request`: exactly `version`, `family` ("share"),
// `operationId`, `generation` and `contentBase64`, each once.
std::expected<PrepareArgs, std::string> read_share_prepare_args(framework::Invoke& call);

} // namespace core
