#pragma once

// The result objects that the Android party delivers for one step of a scan
// operation. A delivery counts only when every field is exactly as expected.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace core::lan {

enum class WireStage : std::uint8_t { begin = 0, prepare = 1, revalidate = 2, post = 3, document = 4, cancel = 5 };

std::string_view wire_stage_word(WireStage stage);

// What a scope expects of its pending operation's result: the three ids in canonical
// version-4 text and the step.
struct ScopeReceiptKey {
    std::string operation_id;
    std::string generation;
    std::string ticket;
    WireStage stage = WireStage::begin;
};

// The four outcomes other than "ok", whose payload is null.
enum class WireResultWord : std::uint8_t { retired = 0, httpRejected = 1, invalidResponse = 2, unavailable = 3 };

struct WireCancelled {
    bool cancelled = false;
};

// Nanoseconds of the device's elapsed real-time clock; the submit deadline is never
// later than the deadline.
struct WireDeadlines {
    std::int64_t deadline = 0;
    std::int64_t submit_deadline = 0;
};

using WireHeaders = std::vector<std::pair<std::string, std::string>>;

struct WirePosted {
    WireHeaders headers;
};

struct WireContent {
    WireHeaders headers;
    std::vector<std::uint8_t> bytes; // checked against its length and SHA-256
};

using WireOutcome = std::variant<WireResultWord, WireCancelled, WireDeadlines, WirePosted, WireContent>;

struct AndroidWireResult {
    bool job_may_have_started = false;
    WireOutcome outcome;
};

// The whole delivery, or none when any rule is broken.
std::optional<AndroidWireResult> decode_android_wire_result(std::string_view json, ScopeReceiptKey const& expected);

} // namespace core::lan
