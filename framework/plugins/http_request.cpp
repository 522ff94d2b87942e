/*
 * Turns the JSON of a fetch call into a checked Request, or into the text the call fails with.
 * read_arguments judges shape and syntax alone; read_request then parses the URL, holds it against
 * the call's scope and, once it passes, fills in the normalized URL, its origin and copies of the
 * scopes. The first fault found ends the reading, so the order of the checks decides which text
 * the page sees.
 */
#include "framework/plugins/http_request.hpp"

#include "framework/ascii.hpp"
#include "framework/command_args.hpp"
#include "framework/plugins/request_headers.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace framework::plugins::http {

namespace {

std::expected<Request, std::string> read_arguments(Invoke const& call)
{
    auto const* json = std::get_if<JsonPayload>(&call.payload);
    if (!json)
        return std::unexpected(argument_errors::bytes_payload(call.command, "url"));
    // Parsed without exceptions: malformed text yields a discarded value, which is no object and
    // so fails the check below just as a list or a bare number would.
    auto args = nlohmann::json::parse(json->text, nullptr, false);
    auto invalid = [&](std::string_view key, std::string_view why) {
        return std::unexpected(argument_errors::invalid_type(call.command, key, why));
    };
    if (!args.is_object())
        return invalid("url", "the arguments are not a JSON object");

    Request request;
    auto url = args.find("url");
    if (url == args.end())
        return std::unexpected(argument_errors::missing_key(call.command, "url"));
    if (!url->is_string())
        return invalid("url", "expected a string");
    request.url = url->get<std::string>();

    if (auto method = args.find("method"); method != args.end()) {
        // An empty name has no character for the loop below to refuse, so it is caught here.
        if (!method->is_string() || method->get<std::string>().empty())
            return invalid("method", "expected a method name");
        request.method = method->get<std::string>();
        // A method name is a token; anything else would be written into the request line.
        for (unsigned char c : request.method)
            if (!std::isalnum(c) && c != '-' && c != '_')
                return invalid("method", "expected a method name");
        // As fetch refuses them: a tunnel, or an echo that would show the page the
        // jar's cookies.
        for (std::string_view forbidden : { "CONNECT", "TRACE", "TRACK" })
            if (ascii::iequals(request.method, forbidden))
                return invalid("method", request.method + " is a forbidden method");
    }
    if (auto headers = args.find("headers"); headers != args.end()) {
        if (!headers->is_array())
            return invalid("headers", "expected a list of [name, value] pairs");
        for (auto const& pair : *headers) {
            // The size is tested before the elements are indexed; a shorter list would otherwise
            // be read past its end.
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
                return invalid("headers", "expected a list of [name, value] pairs");
            auto name = pair[0].get<std::string>();
            auto value = pair[1].get<std::string>();
            switch (judge_request_header(name, value)) {
            case HeaderVerdict::Allowed:
                request.headers.emplace_back(std::move(name), std::move(value));
                break;
            case HeaderVerdict::Forbidden:
                // Left out as a browser leaves it out: the facility or the connection owns it.
                break;
            case HeaderVerdict::InvalidName:
                return invalid("headers", "a header name is not an HTTP token");
            case HeaderVerdict::InvalidValue:
                return invalid("headers", "a header value holds a forbidden character");
            }
        }
    }
    // A null body counts as none, while an empty string is a body of zero bytes; null for the
    // other keys is refused.
    if (auto body = args.find("body"); body != args.end() && !body->is_null()) {
        if (!body->is_string())
            return invalid("body", "expected a string");
        // Moved out: a body may be tens of megabytes, and one copy is enough.
        request.body = std::move(body->get_ref<std::string&>());
    }
    if (auto limit = args.find("maxRedirections"); limit != args.end()) {
        // -1 and 5.0 are refused, as the parser stores them as signed and floating; 50 becomes 20,
        // and 0 stays 0.
        if (!limit->is_number_unsigned())
            return invalid("maxRedirections", "expected an unsigned number");
        request.max_redirections = std::min(limit->get<std::uint64_t>(), max_redirections);
    }
    return request;
}

} // namespace

// http and https on one host give two strings, and so two lines and two connection counts in
// TransferQueue.
std::string origin_of(ParsedUrl const& url) { return url.scheme + "://" + url.host + ":" + url.port; }

std::string not_allowed(std::string_view url) { return "url not allowed on the configured scope: " + std::string(url); }

std::expected<Request, std::string> read_request(Invoke const& call)
{
    auto request = read_arguments(call);
    if (!request)
        return request;
    auto parsed = parse_url(request->url);
    // A URL that does not parse gets the same refusal as one out of scope, quoting the page's own
    // spelling, since the normalized one is set only below.
    if (!parsed || !url_in_scope(call.access, *parsed))
        return std::unexpected(not_allowed(request->url));
    request->url = parsed->normalized;
    request->origin = origin_of(*parsed);
    if (call.access.scope)
        request->scope = *call.access.scope;
    if (call.access.global_scope)
        request->global_scope = *call.access.global_scope;
    return request;
}

} // namespace framework::plugins::http
