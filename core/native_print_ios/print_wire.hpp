#pragma once

// The JSON records of the print hand-off: the four answers the print host delivers
// (read only, strictly: exactly the named keys, each once, of the right type) and
// the receipts the commands answer (written only, every key always present).

#include "core/handoff/wire_key.hpp"
#include "core/native_mobile_wait/uuid.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core::print_ios {

enum class PrintPhase : std::uint8_t {
    reserved = 0,
    preparing = 1,
    prepared = 2,
    presenting = 3,
    systemReportedCompleted = 4,
    systemReportedCancelled = 5,
    cancelled = 6,
    expired = 7,
    failed = 8,
    unknown = 9,
};

std::string_view print_phase_name(PrintPhase phase);
// Only the exact names; any other text is no phase.
std::optional<PrintPhase> read_print_phase(std::string_view name);
inline bool is_terminal(PrintPhase phase) { return phase >= PrintPhase::systemReportedCompleted; }

namespace print_limits {
inline constexpr std::uint64_t max_pages = 1000;
} // namespace print_limits

struct PrintMetadata {
    std::uint64_t byte_length = 0;
    std::string sha256;
    std::uint64_t page_count = 0;

    friend bool operator==(PrintMetadata const&, PrintMetadata const&) = default;
};

// Byte length 1 to 32 MiB, 1 to 1000 pages, 64 lower-case hex digits.
bool metadata_within_limits(PrintMetadata const& metadata);
bool is_sha256_hex(std::string_view text);

struct Reservation {
    std::uint8_t version = 0;
    handoff::WireKey key;
    std::string deadline_monotonic_nanoseconds;
};

struct WireStatus {
    std::uint8_t version = 0;
    handoff::WireKey key;
    PrintPhase phase = PrintPhase::reserved;
};

struct Preparation {
    std::uint8_t version = 0;
    handoff::WireKey key;
    PrintPhase phase = PrintPhase::reserved;
    std::optional<std::string> ticket;
    std::optional<PrintMetadata> metadata;
    bool may_have_submitted = false;
};

struct Presentation {
    std::uint8_t version = 0;
    handoff::WireKey key;
    bool accepted = false;
};

// Each reader refuses the whole record on a missing, unknown or repeated key, a
// value of the wrong type or a key whose texts fail the exact canonical-id rule.
std::optional<Reservation> read_reservation(std::string_view json);
std::optional<WireStatus> read_wire_status(std::string_view json);
std::optional<Preparation> read_preparation(std::string_view json);
std::optional<Presentation> read_presentation(std::string_view json);
std::optional<PrintMetadata> read_print_metadata(std::string_view json);

// Read from any host answer apart from its record: "version" the number 1 and
// "key" an object of exactly "operationID" and "generation".
std::optional<handoff::WireKey> read_print_key(std::string_view json);
// True only for the JSON boolean true under "mayHaveSubmitted".
bool reads_may_have_submitted(std::string_view json);

struct BeginReceipt {
    handoff::WireKey key;
    std::uint64_t remaining_ms = 0;
};

struct StatusReceipt {
    handoff::WireKey key;
    PrintPhase phase = PrintPhase::reserved;
    std::optional<std::string> ticket;
    std::optional<PrintMetadata> metadata;
    bool may_have_submitted = false;
    std::uint64_t remaining_ms = 0;
};

struct PrintHandoffCapabilities {
    bool implemented = false;
    bool supported = false;
    std::optional<bool> teacher_beta_enabled;
};

std::string write_begin_receipt(BeginReceipt const& receipt);
std::string write_status_receipt(StatusReceipt const& receipt);
std::string write_print_capabilities(PrintHandoffCapabilities const& capabilities);

} // namespace core::print_ios
