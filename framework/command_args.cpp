#include "framework/command_args.hpp"

namespace framework {

namespace argument_errors {

std::string missing_key(std::string_view command, std::string_view key)
{
    return "command " + std::string(command) + " is missing the argument " + std::string(key);
}

std::string invalid_type(std::string_view command, std::string_view key, std::string_view reader_message)
{
    return "command " + std::string(command) + " got an invalid argument " + std::string(key) + ": "
        + std::string(reader_message);
}

std::string bytes_payload(std::string_view command, std::string_view key)
{
    return "command " + std::string(command) + " needs the argument " + std::string(key)
        + " from a JSON object, but the payload is raw bytes";
}

std::string no_window(std::string_view command)
{
    return "command " + std::string(command) + " needs the calling window, but the web view has none";
}

std::string state_not_managed(std::string_view command, std::string_view argument)
{
    return "command " + std::string(command) + " needs the state " + std::string(argument)
        + ", which is not managed";
}

} // namespace argument_errors

CommandArgs::CommandArgs(Invoke const& call)
    : m_call(call)
{
}

std::expected<std::reference_wrapper<Window const>, std::string> CommandArgs::window() const
{
    if (!m_call.webview.window)
        return std::unexpected(argument_errors::no_window(m_call.command));
    return std::cref(*m_call.webview.window);
}

std::string CommandArgs::state_not_managed(std::string_view argument) const
{
    return argument_errors::state_not_managed(m_call.command, argument);
}

std::string CommandArgs::invalid(std::string_view key, simdjson::error_code error) const
{
    return argument_errors::invalid_type(m_call.command, key, simdjson::error_message(error));
}

std::expected<std::optional<simdjson::dom::element>, std::string> CommandArgs::find(std::string_view key)
{
    auto const* json = std::get_if<JsonPayload>(&m_call.payload);
    if (!json)
        return std::unexpected(argument_errors::bytes_payload(m_call.command, key));
    if (!m_root && m_parse_error == simdjson::SUCCESS) {
        simdjson::dom::element root;
        m_parse_error = m_parser.parse(json->text).get(root);
        if (m_parse_error == simdjson::SUCCESS)
            m_root = root;
    }
    if (m_parse_error != simdjson::SUCCESS)
        return std::unexpected(invalid(key, m_parse_error));
    simdjson::dom::object object;
    if (auto error = m_root->get_object().get(object))
        return std::unexpected(invalid(key, error));
    simdjson::dom::element value;
    if (object.at_key(key).get(value) != simdjson::SUCCESS)
        return std::nullopt;
    return value;
}

std::expected<simdjson::dom::element, std::string> CommandArgs::lookup(std::string_view key)
{
    auto found = find(key);
    if (!found)
        return std::unexpected(found.error());
    if (!*found)
        return std::unexpected(argument_errors::missing_key(m_call.command, key));
    return **found;
}

std::expected<std::string, std::string> CommandArgs::string(std::string_view key)
{
    auto value = lookup(key);
    if (!value)
        return std::unexpected(value.error());
    std::string_view text;
    if (auto error = value->get_string().get(text))
        return std::unexpected(invalid(key, error));
    return std::string(text);
}

std::expected<bool, std::string> CommandArgs::boolean(std::string_view key)
{
    auto value = lookup(key);
    if (!value)
        return std::unexpected(value.error());
    bool result = false;
    if (auto error = value->get_bool().get(result))
        return std::unexpected(invalid(key, error));
    return result;
}

std::expected<std::uint64_t, std::string> CommandArgs::unsigned_integer(std::string_view key)
{
    auto value = lookup(key);
    if (!value)
        return std::unexpected(value.error());
    std::uint64_t result = 0;
    if (auto error = value->get_uint64().get(result))
        return std::unexpected(invalid(key, error));
    return result;
}

std::expected<std::uint8_t, std::string> unsigned_byte_of(std::string_view command, std::string_view key,
    std::expected<std::uint64_t, std::string> value)
{
    if (!value)
        return std::unexpected(value.error());
    if (*value > 255)
        return std::unexpected(
            argument_errors::invalid_type(command, key, simdjson::error_message(simdjson::NUMBER_OUT_OF_RANGE)));
    return static_cast<std::uint8_t>(*value);
}

std::expected<std::uint8_t, std::string> CommandArgs::unsigned_byte(std::string_view key)
{
    return unsigned_byte_of(m_call.command, key, unsigned_integer(key));
}

std::expected<std::optional<std::uint64_t>, std::string> CommandArgs::optional_unsigned_integer(std::string_view key)
{
    auto found = find(key);
    if (!found)
        return std::unexpected(found.error());
    if (!*found || (*found)->is_null())
        return std::nullopt;
    std::uint64_t result = 0;
    if (auto error = (*found)->get_uint64().get(result))
        return std::unexpected(invalid(key, error));
    return result;
}

std::expected<simdjson::dom::element, std::string> CommandArgs::value(std::string_view key) { return lookup(key); }

} // namespace framework
