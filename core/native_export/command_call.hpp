#pragma once

// How the export and share commands read their calls and answer: each family's
// window guard as the kit's call reader runs it, the values a command reads after
// the window and the broker, and the forms of its answers.

#include "core/broker_kit/call_reader.hpp"
#include "core/native_export/export_broker.hpp"
#include "core/native_export/export_guard.hpp"
#include "framework/command.hpp"
#include "framework/command_args.hpp"
#include "framework/window.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace core::exporting::export_call {

framework::Answer answer(ExportError const& error);
framework::Answer answer(ShareError const& error);

// The guard's refusal, as each family answers an id its rule refuses.
framework::Answer export_refusal(mobile_wait::IdRefusal const& refusal);
framework::Answer share_refusal(mobile_wait::IdRefusal const& refusal);

inline auto const export_guard = broker_kit::window_guard(check_export_main_window, export_refusal);
inline auto const share_guard = broker_kit::window_guard(check_export_main_window, share_refusal);

// A record that its reader refused, as the framework's argument error text.
std::string unreadable(framework::Invoke const& call, std::string_view key, std::string_view expectation);

// What a command reads after the broker, as the kit's reader takes it: `read(args)`
// answers the value or the framework's error text, and the value is kept in `slot`.
template <class T, class Read>
auto further_into(std::optional<T>& slot, Read read)
{
    return [&slot, read](framework::CommandArgs& args) -> std::expected<void, std::string> {
        auto value = read(args);
        if (!value)
            return std::unexpected(std::move(value.error()));
        slot = std::move(*value);
        return {};
    };
}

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
std::expected<PrepareValues, std::string> read_export_prepare(framework::Invoke& call);
// A `SharePrepareRequest` under "request": exactly `version`, `family` ("share"),
// `operationId`, `generation` and `contentBase64`, each once.
std::expected<PrepareValues, std::string> read_share_prepare(framework::Invoke& call);

} // namespace core::exporting::export_call
