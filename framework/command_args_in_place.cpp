#include "framework/command_args_in_place.hpp"

#include "framework/command_args.hpp"

namespace framework {

InPlaceArgs::InPlaceArgs(Invoke& call)
    : m_call(call)
{
    auto* json = std::get_if<JsonPayload>(&call.payload);
    if (!json) {
        m_bytes = true;
        return;
    }
    auto& text = json->text;
    if (text.capacity() < text.size() + simdjson::SIMDJSON_PADDING)
        text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    m_error = m_parser.iterate(simdjson::padded_string_view(text.data(), text.size(), text.capacity())).get(m_document);
    if (m_error == simdjson::SUCCESS)
        m_error = m_document.get_object().get(m_object);
}

std::string InPlaceArgs::invalid(std::string_view key, simdjson::error_code error) const
{
    return argument_errors::invalid_type(m_call.command, key, simdjson::error_message(error));
}

std::expected<simdjson::ondemand::value, std::string> InPlaceArgs::find(std::string_view key)
{
    if (m_bytes)
        return std::unexpected(argument_errors::bytes_payload(m_call.command, key));
    if (m_error != simdjson::SUCCESS)
        return std::unexpected(invalid(key, m_error));
    simdjson::ondemand::value value;
    auto const error = m_object.find_field_unordered(key).get(value);
    if (error == simdjson::NO_SUCH_FIELD)
        return std::unexpected(argument_errors::missing_key(m_call.command, key));
    if (error)
        return std::unexpected(invalid(key, error));
    return value;
}

template <class T>
std::expected<T, std::string> InPlaceArgs::typed(std::string_view key)
{
    auto value = find(key);
    if (!value)
        return std::unexpected(value.error());
    T out {};
    if (auto error = value->get(out))
        return std::unexpected(invalid(key, error));
    return out;
}

std::expected<std::string, std::string> InPlaceArgs::string(std::string_view key)
{
    auto text = typed<std::string_view>(key);
    if (!text)
        return std::unexpected(text.error());
    return std::string(*text);
}

std::expected<std::uint64_t, std::string> InPlaceArgs::unsigned_integer(std::string_view key)
{
    return typed<std::uint64_t>(key);
}

std::expected<std::string_view, std::string> InPlaceArgs::large_string(std::string_view key)
{
    auto value = find(key);
    if (!value)
        return std::unexpected(value.error());
    simdjson::ondemand::json_type type;
    if (auto error = value->type().get(type))
        return std::unexpected(invalid(key, error));
    if (type != simdjson::ondemand::json_type::string)
        return std::unexpected(invalid(key, simdjson::INCORRECT_TYPE));
    std::string_view raw = value->raw_json_token();
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\n' || raw.back() == '\r'))
        raw.remove_suffix(1);
    if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"')
        return std::unexpected(invalid(key, simdjson::STRING_ERROR));
    raw = raw.substr(1, raw.size() - 2);
    m_large_key = key;
    m_large_raw = raw;
    return raw;
}

std::optional<std::expected<std::string_view, std::string>> InPlaceArgs::unescaped()
{
    if (m_large_raw.find('\\') == std::string_view::npos)
        return std::nullopt;
    // The document's reader has moved on past the text: read it again as a document of its own.
    std::string quoted;
    quoted.reserve(m_large_raw.size() + 2 + simdjson::SIMDJSON_PADDING);
    quoted.append(1, '"').append(m_large_raw).append(1, '"');
    simdjson::ondemand::parser parser;
    simdjson::ondemand::document document;
    std::string_view text;
    auto error = parser.iterate(simdjson::padded_string_view(quoted.data(), quoted.size(), quoted.capacity())).get(document);
    if (!error)
        error = document.get_string().get(text);
    if (error)
        return std::unexpected(invalid(m_large_key, error));
    return std::string_view(m_unescaped.emplace(text));
}

} // namespace framework
