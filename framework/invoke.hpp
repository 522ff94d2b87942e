#pragma once

#include "framework/acl.hpp"
#include "framework/byte_buffer.hpp"
#include "framework/window.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace framework {

class App;

// A command's arguments as the page sent them: JSON text or raw bytes.
struct JsonPayload {
    std::string text;
};
struct BytesPayload {
    ByteBuffer bytes;
};
using Payload = std::variant<JsonPayload, BytesPayload>;

using Headers = std::vector<std::pair<std::string, std::string>>;

// The answer of one call.
struct JsonAnswer {
    std::string text; // one JSON value
};
struct BytesAnswer {
    std::vector<std::uint8_t> bytes;
};
struct ErrorAnswer {
    std::string json; // one JSON value, the error the page's call fails with
};
using Answer = std::variant<JsonAnswer, BytesAnswer, ErrorAnswer>;

// The calling web view: its label, its window (absent when it has none) and the URL
// of the page it showed when it made the call.
struct Webview {
    std::string label;
    std::shared_ptr<Window> window;
    std::string url;
};

// Answers one call exactly once. Later answers are ignored; a call whose last
// resolver goes away unanswered fails with a fixed error, so no call ever hangs.
class Resolver {
public:
    using Sink = std::function<void(Answer)>;

    explicit Resolver(Sink sink);

    void resolve(Answer answer) const;
    void resolve_json(std::string json_text) const { resolve(JsonAnswer { std::move(json_text) }); }
    void resolve_bytes(std::vector<std::uint8_t> bytes) const { resolve(BytesAnswer { std::move(bytes) }); }
    void reject(std::string error_json) const { resolve(ErrorAnswer { std::move(error_json) }); }
    // Fails the call with the message as a JSON string.
    void reject_message(std::string_view message) const;

    bool answered() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

// One call from the page, owned by whoever handles it. Moving it into a task is how
// a task command takes its call.
struct Invoke {
    App* app = nullptr;
    Webview webview;
    std::string command;
    Payload payload;
    Headers headers;
    Resolver resolver;
    // What the grant check resolved for a plugin command; empty otherwise.
    AccessGrant access;
    // The block a body took its arguments into; it goes with the call, after the
    // answer, so that giving back a document's memory never holds the answer up.
    std::shared_ptr<void const> arguments_block;
};

// Serialises text as one JSON string value.
std::string json_string(std::string_view text);

// The error a call gets when whoever held it let it go without answering.
Answer ended_without_answer();

// The error answer of what escaped a command: the exception's message, or a fixed
// text for anything that is not a std::exception.
Answer exception_answer(std::exception_ptr error);

} // namespace framework
