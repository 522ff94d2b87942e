#pragma once

// The operation key a native host carries in its answers: {"operationID",
// "generation"}, both canonical UUID texts. The command records spell the id
// "operationId"; only the wire spells it "operationID".

#include "core/handoff/wire_record.hpp"
#include "core/native_mobile_wait/operation_id.hpp"
#include "core/native_mobile_wait/uuid.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace core::handoff {

// In memory the key is the pair of 16-byte UUIDs.
struct WireKey {
    mobile_wait::Uuid operation_id;
    mobile_wait::Uuid generation;

    friend bool operator==(WireKey const&, WireKey const&) = default;
};

// A key as a host wrote it in a typed answer, before the canonical-id rule reads
// it: a text that is no id is the host's fault, answered as such.
struct WireKeyText {
    std::string operation_id;
    std::string generation;
};

// Exactly the two members, both accepted by the canonical-id rule; anything else
// makes the key invalid.
inline std::optional<WireKey> read_wire_key(WireRecord const& key)
{
    auto id = key.string("operationID");
    auto generation = key.string("generation");
    if (!id || !generation)
        return std::nullopt;
    auto parsed_id = mobile_wait::read_canonical_operation_id(*id);
    auto parsed_generation = mobile_wait::read_canonical_operation_id(*generation);
    if (!parsed_id || !parsed_generation)
        return std::nullopt;
    return WireKey { *parsed_id, *parsed_generation };
}

inline std::optional<WireKey> read_wire_key(simdjson::dom::element value)
{
    auto record = WireRecord::open(value, { { "operationID" }, { "generation" } });
    if (!record)
        return std::nullopt;
    return read_wire_key(*record);
}

// The member `key` of a record, read as a wire key.
inline std::optional<WireKey> read_wire_key_member(WireRecord const& record, std::string_view key)
{
    auto value = record.element(key);
    if (!value)
        return std::nullopt;
    return read_wire_key(*value);
}

inline nlohmann::ordered_json encode_wire_key(WireKey const& key)
{
    return { { "operationID", mobile_wait::canonical_text(key.operation_id) }, { "generation", mobile_wait::canonical_text(key.generation) } };
}

} // namespace core::handoff
