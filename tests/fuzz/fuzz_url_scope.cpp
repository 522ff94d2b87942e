// Feeds a request URL from the page to the HTTP plugin's parser and its scope check
// against a fixed scope. Checks that a URL in scope has the scheme, host, port and
// path some allow entry names and none a deny entry names, and that the normalized
// URL the request is made with is in scope as the same URL.

#include "framework/plugins/url_pattern.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using framework::plugins::ParsedUrl;

bool same_target(ParsedUrl const& a, ParsedUrl const& b)
{
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port && a.path == b.path;
}

void check_in_scope(ParsedUrl const& url)
{
    if (url.has_user_info || url.has_encoded_path_tricks || url.scheme != "https" || url.port != "443")
        std::abort();
    bool const api = url.host == "quillarium.murvo.cn" && url.path.starts_with("/api/")
        && !url.path.starts_with("/api/admin/");
    bool const assets = url.host.ends_with(".murvo.cn") && url.path.starts_with("/static/");
    if (!api && !assets)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static framework::CommandScope const scope {
        .allow = { R"({"url":"https://quillarium.murvo.cn/api/*"})", R"({"url":"https://*.murvo.cn/static/*"})" },
        .deny = { R"({"url":"https://quillarium.murvo.cn/api/admin/*"})" },
    };
    static framework::CommandScope const global { .allow = {}, .deny = { R"({"url":"http://*"})" } };
    static framework::AccessGrant const access { &scope, &global };

    auto const url = framework::plugins::parse_url(std::string_view(reinterpret_cast<char const*>(data), size));
    if (!url || !framework::plugins::url_in_scope(access, *url))
        return 0;
    check_in_scope(*url);
    auto const sent = framework::plugins::parse_url(url->normalized);
    if (!sent || !same_target(*url, *sent) || !framework::plugins::url_in_scope(access, *sent))
        std::abort();
    return 0;
}
