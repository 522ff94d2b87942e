#pragma once

// The strict reader of the records a native host delivers. A record is read over
// simdjson DOM elements, which keep every member as written, so a repeated key is
// seen. A record has exactly the keys it names: a missing, unknown or repeated key
// or a value of the wrong type refuses the whole record. Integers are JSON
// integers: 1.0 is not 1, and -1 is no unsigned value.
//
//     auto record = WireRecord::open(element, { { "version" }, { "key" }, { "ticket", Presence::optional } });
//     if (!record) ...
//     auto version = record->unsigned_byte("version");
//     auto key = record->record("key", { { "operationID" }, { "generation" } });
//     auto ticket = record->nullable_string("ticket");   // absent or null: none
//
// Views and elements answered point into the parsed document and live as long as it.

#include <simdjson.h>

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core::handoff {

enum class WireFault : std::uint8_t {
    notAnObject,
    missingKey,
    unknownKey,
    repeatedKey,
    wrongType,
    outOfRange,
};

// Why a record was refused, for diagnostics; the brokers answer their own codes.
struct WireRefusal {
    WireFault fault;
    std::string key; // the key at fault; empty for the record itself

    bool operator==(WireRefusal const&) const = default;
};

template <class T>
using WireResult = std::expected<T, WireRefusal>;

// Whether a key must be present. Whether it may be null is the reader's choice
// (`nullable_*`), so "present but possibly null" is a required key read nullable.
enum class Presence : std::uint8_t {
    required,
    optional,
};

struct WireKeySpec {
    std::string_view name;
    Presence presence = Presence::required;
};

using RecordKeys = std::initializer_list<WireKeySpec>;

// Readers of one value, for array entries; `key` only names the fault.
WireResult<std::string_view> wire_string(simdjson::dom::element value, std::string_view key = {});
WireResult<bool> wire_boolean(simdjson::dom::element value, std::string_view key = {});
WireResult<std::uint64_t> wire_unsigned(simdjson::dom::element value, std::uint64_t min = 0,
    std::uint64_t max = std::numeric_limits<std::uint64_t>::max(), std::string_view key = {});
WireResult<simdjson::dom::array> wire_array(simdjson::dom::element value, std::string_view key = {});

class WireRecord {
public:
    // Refuses a value that is not an object, a key given twice, a key not in `keys`
    // and a required key that is missing.
    static WireResult<WireRecord> open(simdjson::dom::element value, RecordKeys keys);

    WireResult<std::string_view> string(std::string_view key) const;
    WireResult<bool> boolean(std::string_view key) const;
    WireResult<std::uint64_t> unsigned_integer(std::string_view key, std::uint64_t min = 0,
        std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) const;
    // 0 to 255, the records' "version".
    WireResult<std::uint8_t> unsigned_byte(std::string_view key) const;
    WireResult<WireRecord> record(std::string_view key, RecordKeys keys) const;
    WireResult<simdjson::dom::array> array(std::string_view key) const;
    // The value as it stands, for fields whose shape depends on another field.
    WireResult<simdjson::dom::element> element(std::string_view key) const;

    // None when the key is absent or its value is null.
    WireResult<std::optional<std::string_view>> nullable_string(std::string_view key) const;
    WireResult<std::optional<std::uint64_t>> nullable_unsigned(std::string_view key, std::uint64_t min = 0,
        std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) const;
    WireResult<std::optional<WireRecord>> nullable_record(std::string_view key, RecordKeys keys) const;

    bool has(std::string_view key) const { return find(key) != nullptr; }

private:
    using Member = std::pair<std::string_view, simdjson::dom::element>;

    explicit WireRecord(std::vector<Member> members)
        : m_members(std::move(members))
    {
    }
    // A nested record; a value that is no object is the wrong type for `key`.
    static WireResult<WireRecord> nested(simdjson::dom::element value, std::string_view key, RecordKeys keys);
    simdjson::dom::element const* find(std::string_view key) const;
    WireResult<simdjson::dom::element> required(std::string_view key) const;
    // The value, or none for an absent key or null.
    std::optional<simdjson::dom::element> present(std::string_view key) const;

    std::vector<Member> m_members;
};

} // namespace core::handoff
