// Feeds the strict reader of host records with a record shaped like the hand-off
// answers (a byte version, a nested key, an optional ticket, a nullable metadata
// object, a flag, a bounded count and a list). Checks that an accepted record has
// each key at most once and only named keys, and that every field it reads obeys
// its type and range.

#include "core/handoff/wire_record.hpp"

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

namespace {

using namespace core::handoff;

RecordKeys const record_keys = { { "version" }, { "key" }, { "ticket", Presence::optional }, { "metadata" },
    { "flag" }, { "count" }, { "list", Presence::optional } };

void require(bool condition)
{
    if (!condition)
        std::abort();
}

// The keys of `value` as the document holds them, duplicates included.
void check_keys(simdjson::dom::element value, RecordKeys keys)
{
    std::set<std::string_view> seen;
    simdjson::dom::object const object = value.get_object().value_unsafe();
    for (auto [name, member] : object) {
        (void)member;
        require(seen.insert(name).second);
        bool named = false;
        for (auto const& spec : keys)
            named = named || spec.name == name;
        require(named);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(reinterpret_cast<char const*>(data), size).get(root))
        return 0;
    auto record = WireRecord::open(root, record_keys);
    if (!record)
        return 0;
    check_keys(root, record_keys);
    require(record->has("version") && record->has("key") && record->has("metadata"));

    if (auto version = record->unsigned_byte("version"))
        require(root["version"].get_uint64().value_unsafe() == *version);
    if (auto key = record->record("key", { { "operationID" }, { "generation" } })) {
        check_keys(root["key"].value_unsafe(), { { "operationID" }, { "generation" } });
        (void)key->string("operationID");
        (void)key->string("generation");
    }
    if (auto ticket = record->nullable_string("ticket"); ticket && *ticket)
        require(root["ticket"].is_string());
    if (auto metadata = record->nullable_record("metadata", { { "byteLength" }, { "sha256" } }); metadata && *metadata) {
        if (auto length = (*metadata)->unsigned_integer("byteLength", 1, 33554432))
            require(*length >= 1 && *length <= 33554432);
        (void)(*metadata)->string("sha256");
    }
    (void)record->boolean("flag");
    if (auto count = record->nullable_unsigned("count", 1, 1000); count && *count)
        require(**count >= 1 && **count <= 1000);
    if (record->has("list"))
        if (auto list = record->array("list"))
            for (auto entry : *list)
                (void)wire_string(entry);
    return 0;
}
