// Feeds the page's JSON argument text to CommandArgs and takes a string, a boolean,
// an unsigned integer and a whole value by key. Checks that nothing crashes and that
// asking again answers the same, since later lookups reuse the first parse.

#include "framework/command_args.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

template <class T>
void same(T const& first, T const& second)
{
    if (first.has_value() != second.has_value() || (first ? *first != *second : first.error() != second.error()))
        std::abort();
}

// Visits every value below an element, as a reader of whole records would.
void walk(simdjson::dom::element element, int depth)
{
    if (depth > 64)
        return;
    if (auto array = element.get_array(); !array.error()) {
        for (auto item : array.value_unsafe())
            walk(item, depth + 1);
    } else if (auto object = element.get_object(); !object.error()) {
        for (auto [key, value] : object.value_unsafe())
            walk(value, depth + 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    framework::Invoke const call { .command = "cmd",
        .payload = framework::JsonPayload { std::string(reinterpret_cast<char const*>(data), size) },
        .resolver = framework::Resolver([](framework::Answer) {}) };
    framework::CommandArgs args(call);
    auto const id = args.string("id");
    auto const flag = args.boolean("flag");
    auto const count = args.unsigned_integer("n");
    if (auto record = args.value("record"))
        walk(*record, 0);
    same(id, args.string("id"));
    same(flag, args.boolean("flag"));
    same(count, args.unsigned_integer("n"));
    return 0;
}
