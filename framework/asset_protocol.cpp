/*
 * Answers a web view request from the embedded asset table. serve_asset turns the URL into a
 * normalised key and tries a short list of candidate files, ending with the entry page, so a
 * front-end route still gets a page. The content type comes from the bytes first and then from the
 * extension of the requested path. A candidate ending in ".html" also gets a policy, made by
 * parsing the base policy into directives, adding the page's hashes and joining them again.
 * Nothing here keeps state between requests.
 */
#include "framework/assets.hpp"

#include "framework/ascii.hpp"
#include "framework/percent_decoding.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace framework {

namespace {

constexpr std::string_view k_entry_page = "/index.html";

bool iends_with(std::string_view text, std::string_view suffix)
{
    // The size test comes first because the subtraction would wrap for a text shorter than the
    // suffix.
    return text.size() >= suffix.size() && ascii::iequals(text.substr(text.size() - suffix.size()), suffix);
}

// "/" followed by the path's components; "/" and "\" both separate them, empty and
// "." components fall away and ".." is kept as written (keys are only ever compared).
std::string form_key(std::string_view path)
{
    std::string key;
    key.reserve(path.size() + 1);
    std::size_t start = 0;
    // "<=" lets the last component through: with no separator left, end becomes path.size() and
    // start then moves one past it, ending the loop. "a//./b\c" gives "/a/b/c".
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos)
            end = path.size();
        std::string_view const component = path.substr(start, end - start);
        if (!component.empty() && component != ".") {
            key += '/';
            key += component;
        }
        start = end + 1;
    }
    return key.empty() ? std::string("/") : key;
}

bool starts_with_bytes(std::span<std::uint8_t const> data, std::string_view prefix)
{
    return data.size() >= prefix.size() && std::memcmp(data.data(), prefix.data(), prefix.size()) == 0;
}

// HTML is recognised by its leading markup: optional white space, one of these
// openings (any case), then a blank or ">".
bool looks_like_html(std::span<std::uint8_t const> data)
{
    static constexpr std::array<std::string_view, 17> openings = {
        "<!doctype html", "<html", "<head", "<script", "<iframe", "<h1", "<div", "<font", "<table", "<a",
        "<style", "<title", "<b", "<body", "<br", "<p", "<!--",
    };
    std::size_t i = 0;
    while (i < data.size() && (data[i] == 0x09 || data[i] == 0x0A || data[i] == 0x0C || data[i] == 0x0D || data[i] == 0x20))
        ++i;
    std::string_view const text(reinterpret_cast<char const*>(data.data()) + i, data.size() - i);
    for (auto const opening : openings) {
        // At least one byte must follow the opening, since it decides the match. "<body>" fails
        // against "<b" because "o" follows, then matches "<body", so the order of the openings
        // does not matter.
        if (text.size() <= opening.size() || !ascii::iequals(text.substr(0, opening.size()), opening))
            continue;
        char const next = text[opening.size()];
        if (next == ' ' || next == '>')
            return true;
    }
    return false;
}

// The type given by known file signatures, or nothing.
std::optional<std::string_view> sniff(std::span<std::uint8_t const> data)
{
    using namespace std::string_view_literals;
    if (starts_with_bytes(data, "\x89PNG\r\n\x1A\n"sv))
        return "image/png";
    if (starts_with_bytes(data, "\xFF\xD8\xFF"sv))
        return "image/jpeg";
    if (starts_with_bytes(data, "GIF87a"sv) || starts_with_bytes(data, "GIF89a"sv))
        return "image/gif";
    // 14 is the 8 bytes skipped plus the 6 of "WEBPVP"; the test also keeps subspan(8) within the
    // data. Bytes 4 to 7 are not compared.
    if (data.size() >= 14 && starts_with_bytes(data, "RIFF"sv) && starts_with_bytes(data.subspan(8), "WEBPVP"sv))
        return "image/webp";
    // The sv suffix keeps the zero bytes in the length. As a plain C string this signature would
    // be empty and match any data.
    if (starts_with_bytes(data, "\x00\x00\x01\x00"sv))
        return "image/x-icon";
    if (starts_with_bytes(data, "%PDF-"sv))
        return "application/pdf";
    if (starts_with_bytes(data, "wOFF"sv))
        return "font/woff";
    if (starts_with_bytes(data, "wOF2"sv))
        return "font/woff2";
    // The literal is split because "a" is a hex digit and would otherwise be read as part of the
    // \x escape.
    if (starts_with_bytes(data, "\x00" "asm"sv))
        return "application/wasm";
    if (looks_like_html(data))
        return "text/html";
    return std::nullopt;
}

std::string_view type_from_extension(std::string_view path)
{
    // The last dot of the whole path counts, not of its last component: "v1.2/page" yields
    // "2/page", which is unknown and so becomes HTML.
    auto const dot = path.rfind('.');
    std::string_view const extension = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    if (ascii::iequals(extension, "css"))
        return "text/css";
    if (ascii::iequals(extension, "js"))
        return "text/javascript";
    if (ascii::iequals(extension, "json"))
        return "application/json";
    // "html" and every unknown extension: front-end routes are pages.
    return "text/html";
}

// An ".svg" path is never sniffed; it has no type of its own either, so the entry page
// that stands in for a missing one is labelled HTML like any other.
std::string_view content_type(std::string_view path, std::span<std::uint8_t const> data)
{
    if (!iends_with(path, ".svg"))
        if (auto const sniffed = sniff(data))
            return *sniffed;
    return type_from_extension(path);
}

// Holds views, not copies: the policy text, the names and the hash sources must outlive it.
// page_policy joins them into an owned string before it returns.
struct Directive {
    std::string_view name;
    std::vector<std::string_view> sources;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::vector<Directive> parse_policy(std::string_view policy)
{
    std::vector<Directive> directives;
    std::size_t start = 0;
    while (start <= policy.size()) {
        std::size_t end = policy.find(';', start);
        if (end == std::string_view::npos)
            end = policy.size();
        std::string_view const text = policy.substr(start, end - start);
        Directive directive;
        std::size_t i = 0;
        while (i < text.size()) {
            while (i < text.size() && is_blank(text[i]))
                ++i;
            std::size_t const token_start = i;
            while (i < text.size() && !is_blank(text[i]))
                ++i;
            // Reached when only blanks were left in the text; going on would store an empty token
            // as a name or source.
            if (i == token_start)
                break;
            std::string_view const token = text.substr(token_start, i - token_start);
            if (directive.name.empty())
                directive.name = token;
            else
                directive.sources.push_back(token);
        }
        // Empty pieces, as from ";;" or a trailing ";", produce no directive.
        if (!directive.name.empty())
            directives.push_back(std::move(directive));
        start = end + 1;
    }
    return directives;
}

// Adds the hash sources of one kind to their directive, creating it when absent.
void add_hashes(std::vector<Directive>& directives, std::string_view name, CspHashKind kind,
    std::vector<CspHash> const& hashes)
{
    // Without a hash of this kind the directive is left as it was, and none is created.
    bool const any = std::any_of(hashes.begin(), hashes.end(), [&](CspHash const& h) { return h.kind == kind; });
    if (!any)
        return;
    // Takes the first directive of that name, the one a browser honours when a name is repeated.
    auto target = std::find_if(directives.begin(), directives.end(), [&](Directive const& d) {
        return ascii::iequals(d.name, name);
    });
    if (target == directives.end()) {
        directives.push_back(Directive { name, {} });
        // push_back may have moved the elements, so the iterator is taken afresh.
        target = directives.end() - 1;
    }
    // A newly created script-src or style-src replaces the default-src fallback for its kind, so
    // without 'self' the page's own files would be blocked. "default-src 'self'" with one script
    // hash becomes "default-src 'self'; script-src 'self'" followed by that hash.
    bool const has_self = std::any_of(target->sources.begin(), target->sources.end(),
        [](std::string_view source) { return ascii::iequals(source, "'self'"); });
    if (!has_self)
        target->sources.push_back("'self'");
    for (auto const& hash : hashes)
        if (hash.kind == kind)
            target->sources.push_back(hash.source);
}

std::string page_policy(std::string_view base, std::vector<CspHash> const& hashes)
{
    auto directives = parse_policy(base);
    add_hashes(directives, "script-src", CspHashKind::Script, hashes);
    add_hashes(directives, "style-src", CspHashKind::Style, hashes);
    std::string policy;
    for (auto const& directive : directives) {
        if (!policy.empty())
            policy += "; ";
        policy += directive.name;
        for (auto const source : directive.sources) {
            policy += ' ';
            policy += source;
        }
    }
    return policy;
}

} // namespace

AssetResponse serve_asset(AssetTable const& table, std::string_view request_url, std::string_view app_origin,
    std::string_view page_origin, std::string_view csp)
{
    // The query and fragment are cut before decoding, so an encoded "%3F" stays part of the path.
    std::string_view url = request_url.substr(0, request_url.find_first_of("?#"));
    // A URL that does not start with app_origin leaves raw empty and ends up at the entry page.
    std::string_view raw = url.starts_with(app_origin) ? url.substr(app_origin.size()) : std::string_view();

    if (raw.ends_with('/'))
        raw.remove_suffix(1);
    std::string path = percent_decode_lossy(raw);
    if (path.starts_with('/'))
        path.erase(0, 1);
    if (path.empty())
        path = "index.html";

    std::string const key = form_key(path);
    // In order of preference: "/notes" tries "/notes", "/notes.html", "/notes/index.html" and then
    // "/index.html".
    std::string const candidates[] = { key, key + ".html", key + "/index.html", std::string(k_entry_page) };

    AssetResponse response;
    for (auto const& candidate : candidates) {
        auto bytes = table.get(candidate);
        // An entry whose stream does not decode also lands here, so the next candidate is tried.
        if (!bytes)
            continue;
        // Typed by the requested path, not the candidate: a missing "app.js" answered with the
        // entry page is still HTML if its markup is recognised. This must precede the move of the
        // bytes into the body.
        response.headers.emplace_back("Content-Type", std::string(content_type(path, *bytes)));
        // The candidate decides here, so a route answered by the entry page carries the hashes
        // listed for "/index.html".
        if (candidate.ends_with(".html"))
            response.headers.emplace_back("Content-Security-Policy", page_policy(csp, table.csp_hashes(candidate)));
        response.headers.emplace_back("Access-Control-Allow-Origin", std::string(page_origin));
        response.body = std::move(*bytes);
        return response;
    }

    // Reached when not even the entry page could be read.
    response.status = 500;
    response.headers.emplace_back("Content-Type", "text/plain");
    response.headers.emplace_back("Access-Control-Allow-Origin", std::string(page_origin));
    std::string const message = "asset not found: " + path;
    response.body.assign(message.begin(), message.end());
    return response;
}

} // namespace framework
