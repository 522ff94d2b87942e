#pragma once

#include "framework/app.hpp"
#include "framework/invoke.hpp"

#include <simdjson.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace framework {

// Takes a command's arguments by camelCase key from its JSON object, answering the
// framework's own error texts. Errors are plain texts; the caller rejects the call
// with them as JSON strings.
class CommandArgs {
public:
    explicit CommandArgs(Invoke const& call);

    std::expected<std::reference_wrapper<Window const>, std::string> window() const;

    template <class T>
    std::expected<T*, std::string> state(std::string_view argument) const
    {
        if (auto* found = m_call.app ? m_call.app->template state<T>() : nullptr)
            return found;
        return std::unexpected(state_not_managed(argument));
    }

    std::expected<std::string, std::string> string(std::string_view key);
    std::expected<bool, std::string> boolean(std::string_view key);
    std::expected<std::uint64_t, std::string> unsigned_integer(std::string_view key);
    // 0 to 255, the hand-off commands' "version".
    std::expected<std::uint8_t, std::string> unsigned_byte(std::string_view key);
    // None when the key is absent or null.
    std::expected<std::optional<std::uint64_t>, std::string> optional_unsigned_integer(std::string_view key);
    // The value itself, for readers of whole records. Valid while this object lives.
    std::expected<simdjson::dom::element, std::string> value(std::string_view key);

private:
    std::string state_not_managed(std::string_view argument) const;
    // The value, or none when the key is absent.
    std::expected<std::optional<simdjson::dom::element>, std::string> find(std::string_view key);
    std::expected<simdjson::dom::element, std::string> lookup(std::string_view key);
    std::string invalid(std::string_view key, simdjson::error_code error) const;

    Invoke const& m_call;
    simdjson::dom::parser m_parser;
    std::optional<simdjson::dom::element> m_root;
    simdjson::error_code m_parse_error = simdjson::SUCCESS;
};

// `value` narrowed to 0 to 255, or the out-of-range error of `key`: the rule of
// both readers' `unsigned_byte`.
std::expected<std::uint8_t, std::string> unsigned_byte_of(std::string_view command, std::string_view key,
    std::expected<std::uint64_t, std::string> value);

// The framework's argument error texts, kept in one place.
namespace argument_errors {
std::string missing_key(std::string_view command, std::string_view key);
std::string invalid_type(std::string_view command, std::string_view key, std::string_view reader_message);
std::string bytes_payload(std::string_view command, std::string_view key);
std::string no_window(std::string_view command);
std::string state_not_managed(std::string_view command, std::string_view argument);
} // namespace argument_errors

} // namespace framework
