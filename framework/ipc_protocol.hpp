#pragma once

// The ipc scheme as a pure protocol: what a request from the page means (a command
// and its payload) and how an answer goes back (status, headers, body). The web
// view backend only carries bytes between this and its own request objects.

#include "framework/invoke.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace framework {

// The longest argument any command takes: a 32 MiB document as padded Base64,
// 4 × ⌈33,554,432 ÷ 3⌉ characters (a save commit, an export or share prepare, a
// print hand-off prepare).
inline constexpr std::size_t max_document_base64_chars = 44'739'244;
// The largest request body any command accepts: that document inside its JSON
// object. The object's other members are ids, generations, tickets, a digest and a
// version, each well under a hundred characters; 64 KiB holds them many times over,
// escaped, without letting a body much larger than a document in.
inline constexpr std::size_t max_request_body_bytes = max_document_base64_chars + 64 * 1024;

struct IpcResponse {
    int status = 200;
    Headers headers; // always Access-Control-Allow-Origin, and Content-Type with a body
    std::vector<std::uint8_t> body;
    // The body is an answer's text, which can hold a secret (a vault token).
    bool body_is_answer_text = false;
};

// What the backend knows of a request before it reads the body.
struct IpcRequestHead {
    std::string_view method;
    std::string_view path; // as in the URL, percent-encoded
    Headers const* headers = nullptr;
    std::string_view page_url; // of the calling web view, empty when it has none
};

// The "scheme://host" of the page, or the app origin when the page has no URL yet.
std::string page_origin_of(std::string_view page_url);

// The body length the request declares in Content-Length, when it declares one
// that reads as a number.
std::optional<std::uint64_t> declared_body_length(Headers const& headers);

// The answer that ends a request before its body is read: the CORS preflight, or
// the refusal of a body declared larger than `max_request_body_bytes`. Nothing when
// the body is to be read and the call made.
std::optional<IpcResponse> answer_before_body(IpcRequestHead const& head);

// The refusal of a body over `max_request_body_bytes`, also when the body turns out
// too large only while it is being read.
IpcResponse body_too_large(std::string_view page_origin);

// The body of one request, read once and in place into the buffer its command
// reads: an application/octet-stream body into the raw-bytes payload, any other
// into JSON text that keeps simdjson's padding past its end, so that neither is
// copied after the read. The buffer is sized from the declared length where there
// is one; otherwise it starts small and grows while reading (JSON text straight to
// the limit, its untouched part never mapped), never past one byte over
// `max_request_body_bytes`.
class IpcBody {
public:
    explicit IpcBody(IpcRequestHead const& head);

    // Where the next read goes; empty once the body is larger than the limit.
    std::span<std::uint8_t> space();
    // Takes `count` bytes written at the start of the last `space()`.
    void wrote(std::size_t count) { m_size += count; }
    bool too_large() const { return m_size > max_request_body_bytes; }

    // The payload; empty JSON text reads as "{}".
    Payload take() &&;

private:
    bool m_raw;
    std::size_t m_first_size;
    std::size_t m_size = 0;
    std::string m_text;
    ByteBuffer m_bytes;
};

struct IpcCall {
    std::string command;
    Payload payload;
};

// The call a request makes: the command is the path without its leading "/",
// decoded, and the payload is the body's.
IpcCall read_ipc_call(IpcRequestHead const& head, IpcBody body);

// The response that carries one call's answer to the page: 200 with JSON or raw
// bytes, or 400 with the error value as JSON. The answer's text is cleared once
// copied into the body.
IpcResponse ipc_response(Answer answer, std::string_view page_origin);

// How the web view frees a response body handed to it as a heap
// `std::vector<std::uint8_t>`, in the form of a GLib destroy notifier. A body that
// is an answer's text is cleared first; raw bytes and assets, which never hold a
// secret of ours, are freed as they are, so a large one costs no second pass.
using BodyRelease = void (*)(void* body) noexcept;
BodyRelease body_release(IpcResponse const& response);

} // namespace framework
