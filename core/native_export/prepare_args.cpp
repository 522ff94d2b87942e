/*
 * Reads the arguments of the two prepare commands straight from the payload text with simdjson's
 * on-demand parser, so that a large content need not be copied. The text is first moved out of the
 * call into a shared, padded block, and the resulting content is a view that keeps this block
 * alive. Export takes its values from the top level and ignores other keys; share takes them from
 * one strict "request" object. Since the text is moved out, either reader can run once per call,
 * and the payload cannot be read again afterwards.
 */
#include "core/native_export/prepare_args.hpp"

#include "core/native_export/export_records.hpp"
#include "framework/command_args.hpp"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <bitset>

namespace core {

namespace {

namespace errors = framework::argument_errors;
namespace ondemand = simdjson::ondemand;

using Refusal = std::unexpected<std::string>;

// The payload text, moved out of the call into a shared block, with the padding
// simdjson reads past the end.
std::expected<simdjson::padded_string_view, std::string> padded_payload(framework::Invoke& call, std::string_view first_key,
    std::shared_ptr<std::string>& owner)
{
    auto* json = std::get_if<framework::JsonPayload>(&call.payload);
    if (!json)
        return Refusal(errors::bytes_payload(call.command, first_key));
    // The shared block gives the text a fixed address that outlives the call, which content views
    // rely on.
    owner = std::make_shared<std::string>(std::move(json->text));
    auto& text = *owner;
    // Growing may move the text, so it must happen before data() is taken. With a padding of 64, a
    // text of 100 bytes at capacity 120 is grown to hold at least 164.
    if (text.capacity() < text.size() + simdjson::SIMDJSON_PADDING)
        text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    return simdjson::padded_string_view(text.data(), text.size(), text.capacity());
}

// The text of a string value: a view of the payload itself unless it holds escapes.
simdjson::error_code read_content(ondemand::value value, PrepareArgs& args, std::shared_ptr<std::string> const& payload)
{
    ondemand::json_type type;
    if (auto error = value.type().get(type))
        return error;
    if (type != ondemand::json_type::string)
        return simdjson::INCORRECT_TYPE;
    // The raw token runs up to the next JSON token, so blanks after the closing quote belong to it
    // and are trimmed before the quotes are checked.
    std::string_view raw = value.raw_json_token();
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\n' || raw.back() == '\r'))
        raw.remove_suffix(1);
    // The size test also refuses a lone quote, which would pass as both front and back.
    if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"')
        return simdjson::STRING_ERROR;
    raw = raw.substr(1, raw.size() - 2);
    // Without a backslash the raw bytes are the text itself, so the view shares ownership of the
    // payload and nothing is copied.
    if (raw.find('\\') == std::string_view::npos) {
        args.content = ContentText { payload, raw };
        return simdjson::SUCCESS;
    }
    // Escapes are legal JSON, only unusual: unescape, then judge the real text.
    std::string_view unescaped;
    if (auto error = value.get_string().get(unescaped))
        return error;
    // The unescaped text lies in the parser's buffer, which ends with the calling reader, so it
    // needs a block of its own. For example, "QUI\/" becomes QUI/ here.
    auto copy = std::make_shared<std::string const>(unescaped);
    args.content = ContentText { copy, *copy };
    return simdjson::SUCCESS;
}

simdjson::error_code read_version(ondemand::value value, std::uint8_t& version)
{
    std::uint64_t number = 0;
    if (auto error = value.get_uint64().get(number))
        return error;
    // Read wide and then limited, so 256 is refused and not wrapped to 0. Negative numbers and
    // strings already fail above.
    if (number > 255)
        return simdjson::NUMBER_OUT_OF_RANGE;
    version = static_cast<std::uint8_t>(number);
    return simdjson::SUCCESS;
}

simdjson::error_code read_text(ondemand::value value, std::string& out)
{
    std::string_view text;
    if (auto error = value.get_string().get(text))
        return error;
    out = std::string(text);
    return simdjson::SUCCESS;
}

// "share", or an object whose one member is "share" with null.
bool read_family(ondemand::value value)
{
    ondemand::json_type type;
    if (value.type().get(type))
        return false;
    if (type == ondemand::json_type::string) {
        std::string_view text;
        return !value.get_string().get(text) && text == share_family_name;
    }
    ondemand::object object;
    if (type != ondemand::json_type::object || value.get_object().get(object))
        return false;
    // Counted because the loop alone would accept an empty object (0) and a repeated "share" (2);
    // exactly one member passes.
    std::size_t members = 0;
    for (auto field : object) {
        std::string_view key;
        ondemand::value member;
        if (field.unescaped_key().get(key) || key != share_family_name || field.value().get(member))
            return false;
        bool is_null = false;
        if (member.is_null().get(is_null) || !is_null)
            return false;
        ++members;
    }
    return members == 1;
}

} // namespace

// Looks the keys up in a fixed order, so with several faults the first in that order is reported:
// if version and generation are both missing, the error names version. Faults of the document as a
// whole are reported under version too.
std::expected<PrepareArgs, std::string> read_export_prepare_args(framework::Invoke& call)
{
    std::shared_ptr<std::string> payload;
    auto padded = padded_payload(call, "version", payload);
    if (!padded)
        return Refusal(padded.error());
    auto const invalid = [&](std::string_view key, simdjson::error_code error) {
        return Refusal(errors::invalid_type(call.command, key, simdjson::error_message(error)));
    };

    ondemand::parser parser;
    ondemand::document document;
    if (auto error = parser.iterate(*padded).get(document))
        return invalid("version", error);
    ondemand::object object;
    if (auto error = document.get_object().get(object))
        return invalid("version", error);

    PrepareArgs args;
    // Finds the key wherever it stands in the object and tells a missing key from one of the wrong
    // type. Each value is read at once, before the next lookup moves the parser on.
    auto const take = [&](std::string_view key, auto read) -> std::expected<void, std::string> {
        ondemand::value value;
        auto const error = object.find_field_unordered(key).get(value);
        if (error == simdjson::NO_SUCH_FIELD)
            return Refusal(errors::missing_key(call.command, key));
        if (error)
            return invalid(key, error);
        if (auto read_error = read(value))
            return invalid(key, read_error);
        return {};
    };
    if (auto step = take("version", [&](ondemand::value v) { return read_version(v, args.version); }); !step)
        return Refusal(step.error());
    if (auto step = take("operationId", [&](ondemand::value v) { return read_text(v, args.operation_id); }); !step)
        return Refusal(step.error());
    if (auto step = take("generation", [&](ondemand::value v) { return read_text(v, args.generation); }); !step)
        return Refusal(step.error());
    if (auto step = take("contentBase64", [&](ondemand::value v) { return read_content(v, args, payload); }); !step)
        return Refusal(step.error());
    return args;
}

// Reads the members in the order they arrive and demands each of the five exactly once. Once
// "request" is known to be present, a wrong shape or member gets the same expectation text,
// without naming the member.
std::expected<PrepareArgs, std::string> read_share_prepare_args(framework::Invoke& call)
{
    constexpr std::string_view request_key = "request";
    std::shared_ptr<std::string> payload;
    auto padded = padded_payload(call, request_key, payload);
    if (!padded)
        return Refusal(padded.error());
    auto const unreadable = [&] {
        return Refusal(errors::invalid_type(call.command, request_key,
            "expected " + std::string(share_prepare_request_expectation)));
    };
    auto const invalid = [&](simdjson::error_code error) {
        return Refusal(errors::invalid_type(call.command, request_key, simdjson::error_message(error)));
    };

    ondemand::parser parser;
    ondemand::document document;
    if (auto error = parser.iterate(*padded).get(document))
        return invalid(error);
    ondemand::object object;
    if (auto error = document.get_object().get(object))
        return invalid(error);
    ondemand::value value;
    auto const error = object.find_field_unordered(request_key).get(value);
    if (error == simdjson::NO_SUCH_FIELD)
        return Refusal(errors::missing_key(call.command, request_key));
    if (error)
        return invalid(error);
    ondemand::object request;
    if (value.get_object().get(request))
        return unreadable();

    constexpr std::array<std::string_view, 5> keys { "version", "family", "operationId", "generation", "contentBase64" };
    std::bitset<keys.size()> seen;
    PrepareArgs args;
    for (auto field : request) {
        std::string_view key;
        ondemand::value member;
        if (field.unescaped_key().get(key) || field.value().get(member))
            return unreadable();
        // A known key gives its position, so "generation" gives 3; an unknown one gives 5. The
        // size comparison must come first, because bitset::test throws for an index out of range.
        auto const index = static_cast<std::size_t>(std::find(keys.begin(), keys.end(), key) - keys.begin());
        if (index == keys.size() || seen.test(index))
            return unreadable(); // unknown or repeated
        seen.set(index);
        // The numbers follow the order of keys, so both must change together. The readers return
        // an error code, where zero is success, hence the negation; read_family returns true on
        // success and its value is checked but not stored.
        bool const read = index == 0 ? !read_version(member, args.version)
            : index == 1             ? read_family(member)
            : index == 2             ? !read_text(member, args.operation_id)
            : index == 3             ? !read_text(member, args.generation)
                                     : !read_content(member, args, payload);
        if (!read)
            return unreadable();
    }
    if (!seen.all())
        return unreadable();
    return args;
}

} // namespace core
