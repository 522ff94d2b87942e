#pragma once

// Takes a command's arguments On-Demand from its JSON payload, for commands that
// carry a document of tens of megabytes as one text: that text is found in place
// and never copied. The error texts are the framework's argument errors, as with
// CommandArgs; keys are taken in the order the command asks for them.
//
// The reader takes the payload text out of the call into a shared block first, so
// that a text found in it can outlive the call (`shared_string`).

#include "framework/invoke.hpp"

#include <simdjson.h>

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace framework {

// A text with the block that keeps it alive.
struct SharedText {
    std::shared_ptr<std::string const> owner;
    std::string_view text;
};

class InPlaceArgs {
public:
    // Makes room for the reader's padding in the payload if it has none.
    explicit InPlaceArgs(Invoke& call);
    InPlaceArgs(InPlaceArgs const&) = delete;
    InPlaceArgs& operator=(InPlaceArgs const&) = delete;

    std::expected<std::string, std::string> string(std::string_view key);
    std::expected<std::uint64_t, std::string> unsigned_integer(std::string_view key);
    // 0 to 255, the hand-off commands' "version".
    std::expected<std::uint8_t, std::string> unsigned_byte(std::string_view key);
    // A small value as a DOM element, for readers of whole records; valid until the
    // next call of `value`.
    std::expected<simdjson::dom::element, std::string> value(std::string_view key);
    // The text as sent, between its quotes and without a copy, valid while the call and
    // this reader live. JSON escapes are left in it: a reader whose format has no
    // backslash refuses such a text anyway, and only then asks for `unescaped`.
    std::expected<std::string_view, std::string> large_string(std::string_view key);
    // The last large string with its escapes undone, into the reader's string buffer
    // (valid while this reader lives); none when it has no escapes, so the text as sent
    // is the real one.
    std::optional<std::expected<std::string_view, std::string>> unescaped();
    // A large text with its escapes undone, kept by the payload's block when it has
    // none (no copy) and by a copy of its own when it has some.
    std::expected<SharedText, std::string> shared_string(std::string_view key);

    // Makes the reads that follow take the members of the object under `key`, which
    // must have exactly `keys`, each once. False, for the caller's own refusal, when
    // the value is no such object; when it could not be read at all, later reads
    // answer why.
    std::expected<bool, std::string> enter(std::string_view key, std::initializer_list<std::string_view> keys);

private:
    std::expected<simdjson::ondemand::value, std::string> find(std::string_view key);
    template <class T>
    std::expected<T, std::string> typed(std::string_view key);
    // The string value's text between its quotes, escapes as sent.
    std::expected<std::string_view, std::string> raw_string(std::string_view key, simdjson::ondemand::value& value);
    // The string value with its escapes undone, into the reader's string buffer.
    std::expected<std::string_view, std::string> unescape(std::string_view key, simdjson::ondemand::value& value);
    std::string invalid(std::string_view key, simdjson::error_code error) const;
    // An error of the document's walk: the reader abandons the document, so every later
    // read answers it instead of walking on.
    std::string broken(std::string_view key, simdjson::error_code error);

    Invoke& m_call;
    std::shared_ptr<std::string> m_payload;
    simdjson::ondemand::parser m_parser;
    simdjson::ondemand::document m_document;
    simdjson::ondemand::object m_object;
    simdjson::error_code m_error = simdjson::SUCCESS;
    bool m_bytes = false;
    std::string m_large_key;
    std::string_view m_large_raw;
    simdjson::dom::parser m_value_parser;
};

} // namespace framework
