#pragma once

// What a share host's answers do to the operation, and the steps the broker hands
// the share host: the key an answer carries, the may-have-shared mark, and the step
// callback that prepares, claims or only checks the operation.

#include "core/native_export/export_broker.hpp"

#include <simdjson.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace core::exporting {

// The key of a share host's answer: "version" 1, "family" "share" and a wire key.
std::optional<handoff::WireKey> read_share_key(simdjson::dom::element answer);
// A share answer that says "mayHaveShared" with the recorded key marks the operation:
// may have shared, no ticket, a final phase made unknown.
void note_may_have_shared(ExportOperation& operation, std::string_view answer_json);
// A late share answer, read once: records its key when its id is the operation's and
// none is recorded, then marks the operation as note_may_have_shared does.
void note_late_share_answer(ExportOperation& operation, std::string_view answer_json);

// What the broker hands the share host with a step: the prepared content, the
// ticket to claim, or nothing beyond the liveness check.
struct SharePreparedStep {
    std::uint64_t byte_length = 0;
    std::string sha256;
};
struct SharePresentStep {
    std::string ticket;
};
struct ShareCheckStep { };
using ShareStep = std::variant<SharePreparedStep, SharePresentStep, ShareCheckStep>;

// The step callback; `committed` is set when the step changed the operation.
ShareStepCallback apply_share_step(std::weak_ptr<NativeExportBroker> broker, std::weak_ptr<ExportOperation> operation,
    ShareStep step, std::shared_ptr<std::atomic<bool>> committed);

} // namespace core::exporting
