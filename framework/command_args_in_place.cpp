#include "framework/command_args_in_place.hpp"

#include "framework/command_args.hpp"
#include "framework/json_plain_run.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace framework {

namespace {

// How far into the payload the large text's key is looked for: the other arguments
// are a few short values, and a payload that puts them after the text is walked as sent.
constexpr std::size_t large_key_reach = 64 * 1024;

constexpr bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

struct PlainText {
    std::size_t open = 0;
    std::size_t length = 0;
};

// The text under `key` when its key opens within reach, outside every string, and the
// text holds only plain characters up to its closing quote.
std::optional<PlainText> plain_large_text(std::string_view text, std::string_view key)
{
    auto const reach = std::min(text.size(), large_key_reach);
    bool in_string = false;
    for (std::size_t at = 0; at < reach; ++at) {
        char const c = text[at];
        if (in_string) {
            if (c == '\\')
                ++at;
            else if (c == '"')
                in_string = false;
            continue;
        }
        // A reader counts a backslash outside strings as an escape too: leave such a
        // payload to the walk rather than follow its quotes another way.
        if (c == '\\')
            return std::nullopt;
        if (c != '"')
            continue;
        in_string = true;
        auto const name = text.substr(at + 1);
        if (!name.starts_with(key) || name.size() == key.size() || name[key.size()] != '"')
            continue;
        auto next = at + 1 + key.size() + 1;
        auto const skip_spaces = [&] {
            while (next < text.size() && is_json_space(text[next]))
                ++next;
        };
        skip_spaces();
        if (next == text.size() || text[next] != ':')
            continue;
        ++next;
        skip_spaces();
        if (next == text.size() || text[next] != '"')
            continue;
        auto const open = next + 1;
        auto const length = plain_json_run(text.substr(open));
        if (open + length == text.size() || text[open + length] != '"')
            return std::nullopt;
        return PlainText { open, length };
    }
    return std::nullopt;
}

} // namespace

InPlaceArgs::InPlaceArgs(Invoke& call, std::string_view large_key)
    : m_call(call)
{
    auto* json = std::get_if<JsonPayload>(&call.payload);
    if (!json) {
        m_bytes = true;
        return;
    }
    m_payload = std::make_shared<std::string>(std::move(json->text));
    call.arguments_block = m_payload;
    auto& text = *m_payload;
    auto const large = large_key.empty() ? std::nullopt : plain_large_text(text, large_key);
    std::string* walked = &text;
    if (large) {
        // The quotes stay and the text between them goes: the walk meets the same
        // tokens in the same order, with an empty string where the text was.
        m_walked.reserve(text.size() - large->length + simdjson::SIMDJSON_PADDING);
        m_walked.append(text, 0, large->open).append(text, large->open + large->length);
        m_cut = large->open;
        m_large_text = std::string_view(text).substr(large->open, large->length);
        walked = &m_walked;
    } else if (text.capacity() < text.size() + simdjson::SIMDJSON_PADDING) {
        text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    }
    m_error = m_parser.iterate(simdjson::padded_string_view(walked->data(), walked->size(), walked->capacity())).get(m_document);
    if (m_error == simdjson::SUCCESS)
        m_error = m_document.get_object().get(m_object);
}

std::string_view InPlaceArgs::as_sent(std::string_view walked) const
{
    if (m_walked.empty())
        return walked;
    auto const begin = static_cast<std::size_t>(walked.data() - m_walked.data());
    auto const end = begin + walked.size();
    if (begin == m_cut && end == m_cut)
        return m_large_text;
    auto const shift = m_large_text.size();
    auto const from = begin < m_cut ? begin : begin + shift;
    auto const to = end <= m_cut ? end : end + shift;
    return std::string_view(*m_payload).substr(from, to - from);
}

bool InPlaceArgs::is_large_text(std::string_view raw) const
{
    return !m_walked.empty() && raw.data() == m_walked.data() + m_cut;
}

std::string InPlaceArgs::invalid(std::string_view key, simdjson::error_code error) const
{
    return argument_errors::invalid_type(m_call.command, key, simdjson::error_message(error));
}

std::string InPlaceArgs::broken(std::string_view key, simdjson::error_code error)
{
    m_error = error;
    return invalid(key, error);
}

std::expected<simdjson::ondemand::value, std::string> InPlaceArgs::find(std::string_view key)
{
    if (m_bytes)
        return std::unexpected(argument_errors::bytes_payload(m_call.command, key));
    if (m_error != simdjson::SUCCESS)
        return std::unexpected(invalid(key, m_error));
    // Every lookup walks the object from its start: the reader's wrap-around from the
    // middle assumes, without checking, a structure that malformed input breaks.
    bool has_members = false;
    if (auto error = m_object.reset().get(has_members))
        return std::unexpected(broken(key, error));
    simdjson::ondemand::value value;
    auto const error = m_object.find_field_unordered(key).get(value);
    if (error == simdjson::NO_SUCH_FIELD)
        return std::unexpected(argument_errors::missing_key(m_call.command, key));
    if (error)
        return std::unexpected(broken(key, error));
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

std::expected<std::uint8_t, std::string> InPlaceArgs::unsigned_byte(std::string_view key)
{
    return unsigned_byte_of(m_call.command, key, unsigned_integer(key));
}

std::expected<simdjson::dom::element, std::string> InPlaceArgs::value(std::string_view key)
{
    auto value = find(key);
    if (!value)
        return std::unexpected(value.error());
    simdjson::ondemand::json_type type;
    if (auto error = value->type().get(type))
        return std::unexpected(invalid(key, error));
    // The value's own text, read again as a document of its own.
    std::string_view raw;
    simdjson::error_code error = simdjson::SUCCESS;
    if (type == simdjson::ondemand::json_type::object) {
        simdjson::ondemand::object object;
        error = value->get_object().get(object);
        if (!error)
            error = object.raw_json().get(raw);
    } else if (type == simdjson::ondemand::json_type::array) {
        simdjson::ondemand::array array;
        error = value->get_array().get(array);
        if (!error)
            error = array.raw_json().get(raw);
    } else {
        raw = value->raw_json_token();
    }
    if (error)
        return std::unexpected(broken(key, error));
    raw = as_sent(raw);
    simdjson::dom::element element;
    if (auto parse_error = m_value_parser.parse(raw.data(), raw.size()).get(element))
        return std::unexpected(invalid(key, parse_error));
    return element;
}

std::expected<std::string_view, std::string> InPlaceArgs::raw_string(std::string_view key,
    simdjson::ondemand::value& value)
{
    simdjson::ondemand::json_type type;
    if (auto error = value.type().get(type))
        return std::unexpected(invalid(key, error));
    if (type != simdjson::ondemand::json_type::string)
        return std::unexpected(invalid(key, simdjson::INCORRECT_TYPE));
    std::string_view raw = value.raw_json_token();
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\n' || raw.back() == '\r'))
        raw.remove_suffix(1);
    if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"')
        return std::unexpected(invalid(key, simdjson::STRING_ERROR));
    return raw.substr(1, raw.size() - 2);
}

std::expected<std::string_view, std::string> InPlaceArgs::large_string(std::string_view key)
{
    auto value = find(key);
    if (!value)
        return std::unexpected(value.error());
    auto raw = raw_string(key, *value);
    if (!raw)
        return raw;
    m_large_key = key;
    m_large_plain = is_large_text(*raw);
    m_large_raw = as_sent(*raw);
    return m_large_raw;
}

std::expected<std::string_view, std::string> InPlaceArgs::unescape(std::string_view key, simdjson::ondemand::value& value)
{
    std::string_view text;
    if (auto error = value.get_string().get(text))
        return std::unexpected(invalid(key, error));
    return text;
}

std::optional<std::expected<std::string_view, std::string>> InPlaceArgs::unescaped()
{
    if (m_large_plain || m_large_raw.find('\\') == std::string_view::npos)
        return std::nullopt;
    // Every lookup starts from the object's start, so the text is found again and its
    // escapes undone into the reader's own string buffer.
    auto value = find(m_large_key);
    if (!value)
        return std::unexpected(value.error());
    return unescape(m_large_key, *value);
}

std::expected<SharedText, std::string> InPlaceArgs::shared_string(std::string_view key)
{
    auto value = find(key);
    if (!value)
        return std::unexpected(value.error());
    auto raw = raw_string(key, *value);
    if (!raw)
        return std::unexpected(raw.error());
    auto const sent = as_sent(*raw);
    if (is_large_text(*raw) || sent.find('\\') == std::string_view::npos)
        return SharedText { m_payload, sent };
    // Escapes are legal JSON, only unusual: the text is unescaped and kept by a copy.
    auto text = unescape(key, *value);
    if (!text)
        return std::unexpected(text.error());
    auto copy = std::make_shared<std::string const>(*text);
    return SharedText { copy, *copy };
}

std::expected<bool, std::string> InPlaceArgs::enter(std::string_view key, std::initializer_list<std::string_view> keys)
{
    auto value = find(key);
    if (!value)
        return std::unexpected(value.error());
    simdjson::ondemand::object record;
    if (auto error = value->get_object().get(record)) {
        if (error != simdjson::INCORRECT_TYPE)
            m_error = error;
        return false;
    }
    std::vector<bool> seen(keys.size());
    std::size_t count = 0;
    for (auto field : record) {
        std::string_view name;
        if (auto error = field.unescaped_key().get(name)) {
            m_error = error;
            return false;
        }
        auto const index = static_cast<std::size_t>(std::ranges::find(keys, name) - keys.begin());
        if (index == keys.size() || seen[index])
            return false; // unknown or repeated
        seen[index] = true;
        ++count;
    }
    if (count != keys.size())
        return false;
    bool empty = false;
    if (auto error = record.reset().get(empty)) {
        m_error = error;
        return false;
    }
    m_object = record;
    return true;
}

} // namespace framework
