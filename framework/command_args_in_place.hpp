#pragma once

// Takes a command's arguments On-Demand from its JSON payload, for commands that
// carry a document of tens of megabytes as one text: that text is found in place
// and never copied. The error texts are the framework's argument errors, as with
// CommandArgs; keys are taken in the order the command asks for them.
//
// The reader takes the payload text out of the call into a shared block first, so
// that a text found in it can outlive the call (`shared_string`); the call holds the
// block too, so that it is freed after the answer at the earliest.
//
// A reader told the key of its large text finds that text by its quotes when it
// opens near the start and holds only plain characters, and walks a copy of the
// payload without it: a reader walks the whole payload once before the first read
// and, for such a text, nothing but its length can change what that walk finds.
// Every other payload is walked as sent.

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
    // Makes room for the reader's padding in the payload if it has none. The text
    // under `large_key`, if named, is read with `large_string` or `shared_string` only.
    explicit InPlaceArgs(Invoke& call, std::string_view large_key = {});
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
    // The same text in the payload as sent, for a text of the payload that was walked.
    std::string_view as_sent(std::string_view walked) const;
    // Whether a string's text as walked is where the large text was cut out.
    bool is_large_text(std::string_view raw) const;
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
    // The payload walked without its large text, which opened at `m_cut` in it.
    std::string m_walked;
    std::size_t m_cut = 0;
    std::string_view m_large_text;
    std::string m_large_key;
    std::string_view m_large_raw;
    bool m_large_plain = false;
    simdjson::dom::parser m_value_parser;
};

} // namespace framework
