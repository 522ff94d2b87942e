/*
 * Turns errors into the JSON text of error answers and reads the arguments of a prepare command.
 * Both prepare readers share one helper, which reads from the object the in-place reader stands
 * in: the top level for an export, the entered "request" object for a share. An export passes on
 * the error of the argument that failed, while a share answers one text for the whole record.
 */
#include "core/native_export/command_call.hpp"

#include "framework/command_args_in_place.hpp"

#include <utility>

namespace core::exporting::export_call {

framework::Answer answer(ExportError const& error) { return framework::error_answer(encode_export_error(error).dump()); }
framework::Answer answer(ShareError const& error) { return framework::error_answer(encode_share_error(error).dump()); }

framework::Answer export_refusal(mobile_wait::IdRefusal const& refusal) { return answer(export_error_of(refusal)); }
framework::Answer share_refusal(mobile_wait::IdRefusal const& refusal)
{
    // The null operation leaves the share error without a key and keeps the error's own may-have
    // flag.
    return answer(to_share_error(export_error_of(refusal), nullptr));
}

std::string unreadable(framework::Invoke const& call, std::string_view key, std::string_view expectation)
{
    return framework::argument_errors::invalid_type(call.command, key, "expected " + std::string(expectation));
}

namespace {

// The four values of a prepare from the reader's current object, in that order.
std::expected<PrepareValues, std::string> read_prepare_values(framework::InPlaceArgs& args)
{
    // Reading stops at the first failure, so when both version and generation are bad, the answer
    // is version's error.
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

std::expected<PrepareValues, std::string> read_export_prepare(framework::Invoke& call)
{
    framework::InPlaceArgs args(call, "contentBase64");
    return read_prepare_values(args);
}

std::expected<PrepareValues, std::string> read_share_prepare(framework::Invoke& call)
{
    constexpr std::string_view request_key = "request";
    framework::InPlaceArgs args(call, "contentBase64");
    auto entered = args.enter(request_key, { "version", "family", "operationId", "generation", "contentBase64" });
    if (!entered)
        return std::unexpected(entered.error());
    // Inside the request every refusal is the record's.
    auto const refused = [&] { return std::unexpected(unreadable(call, request_key, share_prepare_request_expectation)); };
    // An error from `enter` went back unchanged above; a false value is answered with the
    // request's own text.
    if (!*entered)
        return refused();
    // The shared helper does not look at the family, so it has to be checked here.
    if (auto family = args.value("family"); !family || !is_share_family(*family))
        return refused();
    auto values = read_prepare_values(args);
    if (!values)
        return refused();
    return values;
}

} // namespace core::exporting::export_call
