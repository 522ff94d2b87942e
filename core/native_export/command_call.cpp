#include "core/native_export/command_call.hpp"

#include "core/broker_kit/call_reader.hpp"

#include <string>
#include <utility>

namespace core::exporting::export_call {

std::expected<Taken, framework::Answer> take(framework::CommandArgs& args)
{
    auto read = broker_kit::read_call<ExportBrokerHandle>(args, "state");
    if (!read)
        return std::unexpected(framework::error_message(read.error()));
    return Taken { read->window, *read->state };
}

framework::Answer unreadable(framework::Invoke const& call, std::string_view key, std::string_view expectation)
{
    return framework::error_message(
        framework::argument_errors::invalid_type(call.command, key, "expected " + std::string(expectation)));
}

namespace {

// The four values of a prepare from the reader's current object, in that order.
std::expected<PrepareValues, std::string> read_prepare_values(framework::InPlaceArgs& args)
{
    PrepareValues values;
    auto version = args.unsigned_byte("version");
    if (!version)
        return std::unexpected(version.error());
    values.version = *version;
    for (auto [key, slot] : { std::pair { "operationId", &values.operation_id }, std::pair { "generation", &values.generation } }) {
        auto text = args.string(key);
        if (!text)
            return std::unexpected(text.error());
        *slot = std::move(*text);
    }
    auto content = args.shared_string("contentBase64");
    if (!content)
        return std::unexpected(content.error());
    values.content = std::move(*content);
    return values;
}

} // namespace

std::expected<PrepareValues, framework::Answer> read_export_prepare(framework::Invoke& call)
{
    framework::InPlaceArgs args(call, "contentBase64");
    auto values = read_prepare_values(args);
    if (!values)
        return std::unexpected(framework::error_message(values.error()));
    return std::move(*values);
}

std::expected<PrepareValues, framework::Answer> read_share_prepare(framework::Invoke& call)
{
    constexpr std::string_view request_key = "request";
    framework::InPlaceArgs args(call, "contentBase64");
    auto entered = args.enter(request_key, { "version", "family", "operationId", "generation", "contentBase64" });
    if (!entered)
        return std::unexpected(framework::error_message(entered.error()));
    // Inside the request every refusal is the record's.
    auto const refused = [&] { return std::unexpected(unreadable(call, request_key, share_prepare_request_expectation)); };
    if (!*entered)
        return refused();
    if (auto family = args.value("family"); !family || !is_share_family(*family))
        return refused();
    auto values = read_prepare_values(args);
    if (!values)
        return refused();
    return std::move(*values);
}

framework::Answer answer(ExportError const& error) { return framework::error_answer(encode_export_error(error).dump()); }
framework::Answer answer(ShareError const& error) { return framework::error_answer(encode_share_error(error).dump()); }

} // namespace core::exporting::export_call
