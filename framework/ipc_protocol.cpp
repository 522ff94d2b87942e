#include "framework/ipc_protocol.hpp"

#include "framework/app_context.hpp"
#include "framework/ascii.hpp"
#include "framework/percent_decoding.hpp"
#include "framework/wipe.hpp"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace framework {

namespace {

std::optional<std::string_view> header_value(Headers const* headers, std::string_view name)
{
    if (!headers)
        return std::nullopt;
    for (auto const& [key, value] : *headers)
        if (ascii::iequals(key, name))
            return value;
    return std::nullopt;
}

// The first room for a body of unknown length.
constexpr std::size_t first_read_size = 64 * 1024;

Headers origin_header(std::string_view page_origin)
{
    return { { "Access-Control-Allow-Origin", std::string(page_origin) } };
}

// The text's bytes, with the text itself cleared while it is still in cache: an
// answer's text can hold a secret (a vault token).
std::vector<std::uint8_t> bytes_taken_from(std::string& text)
{
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    wipe(text);
    return bytes;
}

} // namespace

std::string page_origin_of(std::string_view page_url)
{
    auto const scheme_end = page_url.find("://");
    if (page_url.empty() || scheme_end == std::string_view::npos)
        return std::string(app_origin);
    return std::string(page_url.substr(0, page_url.find('/', scheme_end + 3)));
}

std::optional<std::uint64_t> declared_body_length(Headers const& headers)
{
    auto const value = header_value(&headers, "Content-Length");
    if (!value || value->empty())
        return std::nullopt;
    std::uint64_t length = 0;
    auto const [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
    if (error != std::errc() || end != value->data() + value->size())
        return std::nullopt;
    return length;
}

std::optional<IpcResponse> answer_before_body(IpcRequestHead const& head)
{
    std::string const origin = page_origin_of(head.page_url);
    if (ascii::iequals(head.method, "OPTIONS")) {
        auto headers = origin_header(origin);
        headers.emplace_back("Access-Control-Allow-Methods", "POST");
        headers.emplace_back("Access-Control-Allow-Headers", "Content-Type");
        return IpcResponse { 204, std::move(headers), {} };
    }
    if (head.headers) {
        auto const length = declared_body_length(*head.headers);
        if (length && *length > max_request_body_bytes)
            return body_too_large(origin);
    }
    return std::nullopt;
}

IpcResponse body_too_large(std::string_view page_origin)
{
    auto headers = origin_header(page_origin);
    headers.emplace_back("Content-Type", "application/json");
    auto const message = "the request body is larger than the " + std::to_string(max_request_body_bytes)
        + " bytes any command accepts";
    auto text = json_string(message);
    return IpcResponse { 413, std::move(headers), bytes_taken_from(text) };
}

IpcBody::IpcBody(IpcRequestHead const& head)
{
    auto const type = header_value(head.headers, "Content-Type");
    m_raw = type && type->starts_with("application/octet-stream");
    auto const declared = head.headers ? declared_body_length(*head.headers) : std::nullopt;
    // One byte past the declared end lets the read that finds the end need no room
    // of its own.
    m_first_size = declared ? static_cast<std::size_t>(std::min<std::uint64_t>(*declared, max_request_body_bytes)) + 1
                            : first_read_size;
}

std::span<std::uint8_t> IpcBody::space()
{
    if (too_large())
        return {};
    std::size_t const capacity = m_raw ? m_bytes.size() : m_text.size();
    if (m_size == capacity) {
        // A body past its first room gets the limit's room at once: memory that is
        // never written stays unmapped, and nothing read is copied twice over. The
        // read fills the room; it needs no zeroing first. The room asks for no huge
        // pages: the read faults it in on the window's thread, and fresh huge pages
        // can cost there several times what small ones do (the kernel may compact
        // for them, a virtual machine's host may back them anew); the system's own
        // policy still gives them where it is set to.
        std::size_t const grown = capacity == 0 ? m_first_size : max_request_body_bytes + 1;
        if (m_raw) {
            m_bytes.resize(grown);
        } else {
            m_text.reserve(grown + simdjson::SIMDJSON_PADDING);
            m_text.resize_and_overwrite(grown, [](char*, std::size_t size) { return size; });
        }
    }
    auto* data = m_raw ? m_bytes.data() : reinterpret_cast<std::uint8_t*>(m_text.data());
    return { data + m_size, (m_raw ? m_bytes.size() : m_text.size()) - m_size };
}

Payload IpcBody::take() &&
{
    if (m_raw) {
        m_bytes.resize(m_size);
        return BytesPayload { std::move(m_bytes) };
    }
    if (m_size == 0)
        return JsonPayload { "{}" };
    // Shrinking keeps the capacity, and with it the padding.
    m_text.resize(m_size);
    return JsonPayload { std::move(m_text) };
}

IpcCall read_ipc_call(IpcRequestHead const& head, IpcBody body)
{
    std::string_view path = head.path;
    if (path.starts_with('/'))
        path.remove_prefix(1);
    return IpcCall { percent_decode_lossy(path), std::move(body).take() };
}

IpcResponse ipc_response(Answer answer, std::string_view page_origin)
{
    IpcResponse response { 200, origin_header(page_origin), {} };
    if (auto* json = std::get_if<JsonAnswer>(&answer)) {
        response.headers.emplace_back("Content-Type", "application/json");
        response.body = bytes_taken_from(json->text);
        response.body_is_answer_text = true;
    } else if (auto* raw = std::get_if<BytesAnswer>(&answer)) {
        response.headers.emplace_back("Content-Type", "application/octet-stream");
        response.body = std::move(raw->bytes);
    } else {
        response.status = 400;
        response.headers.emplace_back("Content-Type", "application/json");
        response.body = bytes_taken_from(std::get<ErrorAnswer>(answer).json);
        response.body_is_answer_text = true;
    }
    return response;
}

BodyRelease body_release(IpcResponse const& response)
{
    if (response.body_is_answer_text)
        return [](void* body) noexcept {
            auto* bytes = static_cast<std::vector<std::uint8_t>*>(body);
            wipe(*bytes);
            delete bytes;
        };
    return [](void* body) noexcept { delete static_cast<std::vector<std::uint8_t>*>(body); };
}

} // namespace framework
