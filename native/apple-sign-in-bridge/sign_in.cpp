/*
 * Answers the two sign-in commands, neither of which performs a sign-in: the capabilities answer
 * reports no support, and authorize ends in an error text whatever it is given. Both hold the
 * caller to check_sign_in_window, which wants a page address, an allowed application identifier,
 * the main window and a page that is_app_page accepts. Addresses are taken apart by libcurl's URL
 * parser behind small owning wrappers, and the app's own origin goes through the same helpers, so
 * both sides are compared in one form.
 */
#include "native/apple-sign-in-bridge/sign_in.hpp"

#include "framework/app.hpp"
#include "framework/app_context.hpp"
#include "framework/command_args.hpp"
#include "framework/window.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace sign_in {

namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// Owns a string that libcurl allocated, which has to go back through curl_free. Keep it local and
// uncopied: a copy would free the same pointer twice.
struct CurlText {
    char* text = nullptr;
    ~CurlText() { curl_free(text); }
};

// The part, or none when the URL has none.
std::optional<std::string> part_of(CURLU* url, CURLUPart which, unsigned flags = 0)
{
    CurlText part;
    if (curl_url_get(url, which, &part.text, flags) != CURLUE_OK || !part.text)
        return std::nullopt;
    // The copy is made before the CurlText destructor frees libcurl's buffer.
    return std::string(part.text);
}

std::optional<Url> parse(std::string_view text)
{
    Url url(curl_url());
    if (!url)
        return std::nullopt;
    // curl_url_set wants NUL-terminated text, which a string_view does not promise.
    std::string const copy(text);
    // Without this flag libcurl refuses schemes it has no protocol handler for, and an app page
    // under a custom scheme would never parse.
    if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    return url;
}

// Folds ASCII letters only, independent of the locale: "Q" (81) becomes "q" (113), and other bytes
// stay as they are.
std::string lowered(std::string text)
{
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return text;
}

struct Origin {
    std::string scheme;
    std::string host;
};

// The framework's own origin, taken apart the same way as the page address.
Origin const& app_origin_parts()
{
    // Parsed once, on first use; initialisation of a local static is thread-safe. If the origin
    // does not parse, both parts stay empty, and is_app_page then skips its app scheme branch.
    static Origin const parts = [] {
        Origin origin;
        if (auto url = parse(framework::app_origin)) {
            origin.scheme = lowered(part_of(url->get(), CURLUPART_SCHEME).value_or(""));
            origin.host = lowered(part_of(url->get(), CURLUPART_HOST).value_or(""));
        }
        return origin;
    }();
    return parts;
}

bool is_request_key(std::string_view key) { return key == "nonce" || key == "state"; }

// {"nonce": text, "state": text}, each once and nothing else.
std::expected<AuthorizeRequest, std::string> read_request(simdjson::dom::element value)
{
    simdjson::dom::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS)
        return std::unexpected(std::string("expected an object with the keys nonce and state"));
    AuthorizeRequest request;
    bool seen_nonce = false, seen_state = false;
    // simdjson hands over repeated members one by one, so a duplicate has to be caught here:
    // {"nonce":"a","nonce":"b"} stops at the second member with "duplicate key nonce".
    for (auto [key, member] : object) {
        if (!is_request_key(key))
            return std::unexpected("unknown key " + std::string(key));
        // The key check above leaves only two names, so anything that is not "nonce" is "state".
        bool& seen = key == "nonce" ? seen_nonce : seen_state;
        if (seen)
            return std::unexpected("duplicate key " + std::string(key));
        seen = true;
        std::string_view text;
        if (member.get_string().get(text) != simdjson::SUCCESS)
            return std::unexpected(std::string(key) + " is not a string");
        (key == "nonce" ? request.nonce : request.state) = std::string(text);
    }
    if (!seen_nonce)
        return std::unexpected(std::string("missing key nonce"));
    if (!seen_state)
        return std::unexpected(std::string("missing key state"));
    return request;
}

} // namespace

// The flags become bare JSON literals. The texts go through json_string, which also has to supply
// their quotes, since the pieces around them have none.
std::string to_json(Capabilities const& capabilities)
{
    auto const flag = [](bool value) { return value ? "true" : "false"; };
    return std::string(R"({"supported":)") + flag(capabilities.supported) + R"(,"available":)"
        + flag(capabilities.available) + R"(,"reason":)" + framework::json_string(capabilities.reason)
        + R"(,"bundleId":)" + framework::json_string(capabilities.bundleId) + "}";
}

bool is_app_page(std::string_view text)
{
    auto url = parse(text);
    if (!url)
        return false;
    if (part_of(url->get(), CURLUPART_USER) || part_of(url->get(), CURLUPART_PASSWORD))
        return false;
    // A port equal to the scheme's default is still a port the page named.
    if (part_of(url->get(), CURLUPART_PORT))
        return false;
    auto const scheme = lowered(part_of(url->get(), CURLUPART_SCHEME).value_or(""));
    auto const host = lowered(part_of(url->get(), CURLUPART_HOST).value_or(""));
    auto const& app = app_origin_parts();
    // A page under the app's scheme is decided here alone and does not fall through to the http
    // rule. The test for an empty scheme keeps an unparsed origin from matching anything.
    if (!app.scheme.empty() && scheme == app.scheme)
        return host == app.host;
    if (scheme == "http" || scheme == "https")
        return host == local_app_host;
    return false;
}

// Each refusal gives the same code, so the answer does not tell which condition failed. The window
// pointer has to be tested before is_main is called through it. On success the identifier is
// returned as a copy.
std::expected<std::string, std::string_view> check_sign_in_window(framework::Invoke const& call)
{
    std::string_view const url = call.webview.url;
    if (url.empty())
        return std::unexpected(invalid_window);
    std::string const& identifier = call.app->context().config.identifier;
    if (std::ranges::find(allowed_identifiers, identifier) == allowed_identifiers.end())
        return std::unexpected(invalid_window);
    if (!call.webview.window)
        return std::unexpected(invalid_window);
    if (!call.webview.window->is_main())
        return std::unexpected(invalid_window);
    if (!is_app_page(url))
        return std::unexpected(invalid_window);
    return identifier;
}

bool is_valid_nonce(std::string_view nonce)
{
    // Upper-case hex digits are refused, not folded.
    return nonce.size() == 64
        && std::ranges::all_of(nonce, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_valid_state(std::string_view state)
{
    // Both bounds are inclusive: 32 and 128 characters pass, 31 and 129 do not.
    return state.size() >= 32 && state.size() <= 128 && std::ranges::all_of(state, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

asio::awaitable<framework::Answer> native_apple_sign_in_capabilities(framework::Invoke& call)
{
    framework::CommandArgs args(call);
    if (auto window = args.window(); !window)
        co_return framework::error_message(window.error());
    auto identifier = check_sign_in_window(call);
    if (!identifier)
        co_return framework::error_message(identifier.error());
    co_return framework::json_answer(to_json(Capabilities { false, false, "unsupported", *identifier }));
}

// The order decides which error a caller sees: first the window, then a missing or misshapen
// request, then the caller check, and last the contents of the two texts. A request with an
// unknown key therefore gets an argument error even from a page that check_sign_in_window would
// refuse.
asio::awaitable<framework::Answer> native_apple_sign_in_authorize(framework::Invoke& call)
{
    framework::CommandArgs args(call);
    if (auto window = args.window(); !window)
        co_return framework::error_message(window.error());
    auto value = args.value("request");
    if (!value)
        co_return framework::error_message(value.error());
    auto request = read_request(*value);
    if (!request)
        co_return framework::error_message(framework::argument_errors::invalid_type(call.command, "request", request.error()));
    if (auto identifier = check_sign_in_window(call); !identifier)
        co_return framework::error_message(identifier.error());
    // Well-formed values still end in an error, the unsupported code; a nonce of 63 digits gets
    // the invalid request code instead.
    bool const valid = is_valid_nonce(request->nonce) && is_valid_state(request->state);
    co_return framework::error_message(valid ? unsupported : invalid_request);
}

} // namespace sign_in
