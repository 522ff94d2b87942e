/*
 * Checks a JSON object against its list of allowed keys first, then hands out its values by type.
 * Opening a record settles which keys exist, so the getters only have to judge values. They look a
 * key up through `required`, or through `present` where null and absence both mean none, and pass
 * the element to the free `wire_*` readers, which also serve bare array entries. The first fault
 * found ends the reading and comes back as a WireRefusal.
 */
#include "core/handoff/wire_record.hpp"

#include <algorithm>

namespace core::handoff {

namespace {

// Copies the key, because the view may point into the parsed document and the refusal can outlive
// it.
std::unexpected<WireRefusal> refuse(WireFault fault, std::string_view key)
{
    return std::unexpected(WireRefusal { fault, std::string(key) });
}

} // namespace

WireResult<std::string_view> wire_string(simdjson::dom::element value, std::string_view key)
{
    std::string_view text;
    if (value.get_string().get(text) != simdjson::SUCCESS)
        return refuse(WireFault::wrongType, key);
    return text;
}

WireResult<bool> wire_boolean(simdjson::dom::element value, std::string_view key)
{
    bool flag = false;
    if (value.get_bool().get(flag) != simdjson::SUCCESS)
        return refuse(WireFault::wrongType, key);
    return flag;
}

WireResult<std::uint64_t> wire_unsigned(simdjson::dom::element value, std::uint64_t min, std::uint64_t max,
    std::string_view key)
{
    // A double never reads as an integer; a negative integer is out of range.
    auto const type = value.type();
    if (type != simdjson::dom::element_type::INT64 && type != simdjson::dom::element_type::UINT64)
        return refuse(WireFault::wrongType, key);
    std::uint64_t number = 0;
    // A negative INT64 passes the type test and fails the conversion here, so -1 is outOfRange
    // while 1.0 was already wrongType. Both bounds are inclusive: with 0 and 255, 255 passes and
    // 256 is refused.
    if (value.get_uint64().get(number) != simdjson::SUCCESS || number < min || number > max)
        return refuse(WireFault::outOfRange, key);
    return number;
}

WireResult<simdjson::dom::array> wire_array(simdjson::dom::element value, std::string_view key)
{
    simdjson::dom::array entries;
    if (value.get_array().get(entries) != simdjson::SUCCESS)
        return refuse(WireFault::wrongType, key);
    return entries;
}

WireResult<WireRecord> WireRecord::open(simdjson::dom::element value, RecordKeys keys)
{
    simdjson::dom::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS)
        return refuse(WireFault::notAnObject, {});
    std::vector<Member> members;
    // Unknown and repeated names are refused below, so there is never more than one member per
    // spec and this capacity is enough.
    members.reserve(keys.size());
    for (auto [name, member] : object) {
        if (std::ranges::none_of(keys, [&](WireKeySpec const& spec) { return spec.name == name; }))
            return refuse(WireFault::unknownKey, name);
        // The DOM object yields {"a":1,"a":2} as two members, so the second one is caught here
        // instead of one value silently winning.
        if (std::ranges::any_of(members, [&](Member const& seen) { return seen.first == name; }))
            return refuse(WireFault::repeatedKey, name);
        members.emplace_back(name, member);
    }
    // Only after the loop is it known which keys never came. A null value counts as present:
    // {"a":null} passes here, and `string("a")` then refuses it as wrongType.
    for (auto const& spec : keys)
        if (spec.presence == Presence::required
            && std::ranges::none_of(members, [&](Member const& seen) { return seen.first == spec.name; }))
            return refuse(WireFault::missingKey, spec.name);
    return WireRecord(std::move(members));
}

simdjson::dom::element const* WireRecord::find(std::string_view key) const
{
    auto found = std::ranges::find(m_members, key, &Member::first);
    return found == m_members.end() ? nullptr : &found->second;
}

// A key that `open` allowed to be absent is still refused here, so optional keys have to be read
// through the nullable getters or tested with `has` first.
WireResult<simdjson::dom::element> WireRecord::required(std::string_view key) const
{
    if (auto const* value = find(key))
        return *value;
    return refuse(WireFault::missingKey, key);
}

std::optional<simdjson::dom::element> WireRecord::present(std::string_view key) const
{
    auto const* value = find(key);
    if (!value || value->is_null())
        return std::nullopt;
    return *value;
}

WireResult<simdjson::dom::element> WireRecord::element(std::string_view key) const { return required(key); }

WireResult<std::string_view> WireRecord::string(std::string_view key) const
{
    auto value = required(key);
    if (!value)
        return std::unexpected(value.error());
    return wire_string(*value, key);
}

WireResult<bool> WireRecord::boolean(std::string_view key) const
{
    auto value = required(key);
    if (!value)
        return std::unexpected(value.error());
    return wire_boolean(*value, key);
}

WireResult<std::uint64_t> WireRecord::unsigned_integer(std::string_view key, std::uint64_t min, std::uint64_t max) const
{
    auto value = required(key);
    if (!value)
        return std::unexpected(value.error());
    return wire_unsigned(*value, min, max, key);
}

WireResult<std::uint8_t> WireRecord::unsigned_byte(std::string_view key) const
{
    auto number = unsigned_integer(key, 0, 255);
    if (!number)
        return std::unexpected(number.error());
    // The range was enforced above, so the narrowing loses nothing.
    return static_cast<std::uint8_t>(*number);
}

// `open` reports a non-object with an empty key, since it does not know which member it reads;
// that fault is renamed here. Faults about inner keys pass through unchanged and name the inner
// key, not `key`.
WireResult<WireRecord> WireRecord::nested(simdjson::dom::element value, std::string_view key, RecordKeys keys)
{
    auto inner = open(value, keys);
    if (!inner && inner.error().fault == WireFault::notAnObject)
        return refuse(WireFault::wrongType, key);
    return inner;
}

WireResult<WireRecord> WireRecord::record(std::string_view key, RecordKeys keys) const
{
    auto value = required(key);
    if (!value)
        return std::unexpected(value.error());
    return nested(*value, key, keys);
}

WireResult<simdjson::dom::array> WireRecord::array(std::string_view key) const
{
    auto value = required(key);
    if (!value)
        return std::unexpected(value.error());
    return wire_array(*value, key);
}

// The outer result says whether the read was refused, the inner one whether there was a value:
// null succeeds with none, while the number 5 is a wrongType.
WireResult<std::optional<std::string_view>> WireRecord::nullable_string(std::string_view key) const
{
    auto value = present(key);
    if (!value)
        return std::nullopt;
    auto text = wire_string(*value, key);
    if (!text)
        return std::unexpected(text.error());
    return *text;
}

// The bounds apply only to a value that is there; null passes even when `min` is above 0.
WireResult<std::optional<std::uint64_t>> WireRecord::nullable_unsigned(std::string_view key, std::uint64_t min,
    std::uint64_t max) const
{
    auto value = present(key);
    if (!value)
        return std::nullopt;
    auto number = wire_unsigned(*value, min, max, key);
    if (!number)
        return std::unexpected(number.error());
    return *number;
}

WireResult<std::optional<WireRecord>> WireRecord::nullable_record(std::string_view key, RecordKeys keys) const
{
    auto value = present(key);
    if (!value)
        return std::nullopt;
    auto inner = nested(*value, key, keys);
    if (!inner)
        return std::unexpected(inner.error());
    return std::move(*inner);
}

} // namespace core::handoff
