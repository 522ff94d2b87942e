// libFuzzer target for the ipc protocol: the method, path, headers and body of a
// request from the page are all taken from the input. Built only with Clang and
// -DQUILL_FUZZ=ON.

#include "framework/ipc_protocol.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view k_page = "quillarium://localhost/index.html";
constexpr std::string_view k_origin = "quillarium://localhost";

// The next field of the input, up to a NUL byte or the end.
std::string_view next_field(std::string_view& rest)
{
    auto const end = rest.find('\0');
    auto const field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return field;
}

void check_origin(framework::IpcResponse const& response)
{
    for (auto const& [name, value] : response.headers)
        if (name == "Access-Control-Allow-Origin" && value == k_origin)
            return;
    std::abort();
}

} // namespace

// Input: method NUL path NUL content-type NUL content-length NUL body.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view rest(reinterpret_cast<char const*>(data), size);
    auto const method = next_field(rest);
    auto const path = next_field(rest);
    framework::Headers const headers { { "Content-Type", std::string(next_field(rest)) },
        { "Content-Length", std::string(next_field(rest)) } };
    framework::IpcRequestHead const head { method, path, &headers, k_page };

    if (auto early = framework::answer_before_body(head)) {
        check_origin(*early);
        if (early->status != 204 && early->status != 413)
            std::abort();
        return 0;
    }
    if (auto const length = framework::declared_body_length(headers); length && *length > framework::max_request_body_bytes)
        std::abort();

    std::vector<std::uint8_t> const body(rest.begin(), rest.end());
    // Read in pieces whose size the body's first byte picks, as a stream hands them over.
    framework::IpcBody reading(head);
    std::size_t const piece = body.empty() ? 1 : body[0] % 16 + 1;
    for (std::size_t done = 0; done < body.size();) {
        auto const space = reading.space();
        if (space.empty())
            std::abort();
        auto const count = std::min({ piece, space.size(), body.size() - done });
        std::copy_n(body.data() + done, count, space.data());
        reading.wrote(count);
        done += count;
    }
    if (reading.too_large())
        std::abort();
    auto call = framework::read_ipc_call(head, std::move(reading));
    // Whatever the call carries goes back unchanged as a raw answer.
    framework::Answer answer = framework::BytesAnswer { body };
    if (auto* json = std::get_if<framework::JsonPayload>(&call.payload))
        answer = framework::ErrorAnswer { json->text };
    auto const response = framework::ipc_response(std::move(answer), k_origin);
    check_origin(response);
    if (std::holds_alternative<framework::BytesPayload>(call.payload) && response.body != body)
        std::abort();
    return 0;
}
