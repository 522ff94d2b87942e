#pragma once

// The reads the prepare commands make of their arguments, in their order, written
// down one line each, answer or error, for comparing two readers of one payload.

#include "framework/command_args_in_place.hpp"

#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>

namespace framework::testing {

template <class T>
void note_read(std::string& transcript, std::expected<T, std::string> const& read)
{
    if (!read)
        transcript += "error " + read.error();
    else if constexpr (std::is_same_v<T, simdjson::dom::element>)
        transcript += simdjson::minify(*read);
    else if constexpr (std::is_same_v<T, SharedText>)
        transcript += read->text;
    else if constexpr (std::is_integral_v<T>)
        transcript += std::to_string(*read);
    else
        transcript += *read;
    transcript += '\n';
}

// Aborts when a shared text lies outside the block said to keep it.
inline void check_inside(SharedText const& shared)
{
    auto const* begin = shared.owner ? shared.owner->data() : nullptr;
    if (!begin || shared.text.data() < begin || shared.text.data() + shared.text.size() > begin + shared.owner->size())
        std::abort();
}

// A byte, the large text "doc" and its escapes undone, the record "request" entered
// by its exact keys (or read whole), the small value "x", the text "id" and "doc" as
// a shared text.
inline std::string in_place_reads(std::string_view json, std::string_view large_key)
{
    Invoke call { .command = "cmd", .payload = JsonPayload { std::string(json) }, .resolver = Resolver([](Answer) {}) };
    InPlaceArgs args(call, large_key);
    std::string transcript;
    note_read(transcript, args.unsigned_byte("version"));
    auto large = args.large_string("doc");
    note_read(transcript, large);
    if (large)
        if (auto unescaped = args.unescaped())
            note_read(transcript, *unescaped);
    auto entered = args.enter("request", { "version", "family", "doc" });
    note_read(transcript, entered);
    if (entered && *entered) {
        note_read(transcript, args.unsigned_byte("version"));
        note_read(transcript, args.value("family"));
    } else {
        note_read(transcript, args.value("request"));
    }
    note_read(transcript, args.value("x"));
    note_read(transcript, args.string("id"));
    auto shared = args.shared_string("doc");
    if (shared)
        check_inside(*shared);
    note_read(transcript, shared);
    return transcript;
}

} // namespace framework::testing
