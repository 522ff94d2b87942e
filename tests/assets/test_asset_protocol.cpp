/*
 * Exercises framework::serve_asset and AssetTable::get over small tables of Brotli streams.
 * `Table` compresses the given files, builds the entries and hashes from them, and its `serve`
 * puts the app's origin in front of a path. The tests follow a request from its URL to a decoded
 * path, through the candidate keys to the first one that decompresses, and on to the status,
 * content type and policy header. A path without a file of its own falls back on the entry page
 * with status 200; when that fails too, the answer is a plain-text 500.
 */
#include "framework/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using framework::AssetEntry;
using framework::AssetResponse;
using framework::AssetTable;
using framework::CspHash;
using framework::CspHashKind;
using framework::PageHashes;

// There is no slash at the end: test paths bring their own, and the empty path gives the bare
// origin.
constexpr std::string_view k_origin = "quillarium://localhost";

std::vector<std::uint8_t> brotli(std::string_view plain)
{
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(plain.size()) + 64);
    // `size` goes in as the room available and comes out as the number of bytes written, which is
    // why the buffer is cut to it afterwards.
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
        reinterpret_cast<std::uint8_t const*>(plain.data()), &size, out.data()));
    out.resize(size);
    return out;
}

// Names are compared exactly, including case, and the first match wins. An absent header gives
// nullopt, which stays distinct from a header with an empty value.
std::optional<std::string> header(AssetResponse const& response, std::string_view name)
{
    for (auto const& [key, value] : response.headers)
        if (key == name)
            return value;
    return std::nullopt;
}

std::string body(AssetResponse const& response) { return { response.body.begin(), response.body.end() }; }

// A hand-made table: each file given as plain text (compressed here) or as raw stream bytes.
class Table {
public:
    struct File {
        std::string path;
        std::string plain;
        bool raw = false; // `plain` is already the stored stream
    };

    // `scripts` holds hashes shared by the HTML pages, `index_own` those of "/index.html" alone.
    explicit Table(std::vector<File> files, std::vector<CspHash> scripts = {}, std::vector<CspHash> index_own = {})
        : m_files(std::move(files))
        , m_scripts(std::move(scripts))
        , m_index_own(std::move(index_own))
    {
        // Raw files are stored byte for byte, which lets a test plant a stream that does not
        // decompress.
        for (auto const& file : m_files)
            m_streams.push_back(file.raw ? std::vector<std::uint8_t>(file.plain.begin(), file.plain.end())
                                         : brotli(file.plain));
        // A second loop, begun once m_streams has stopped growing, so that no later push_back
        // moves the storage an entry is built from.
        for (std::size_t i = 0; i < m_files.size(); ++i)
            m_entries.push_back(AssetEntry { m_files[i].path, m_streams[i] });
        // This is the only page with hashes of its own, and it is listed even when the table holds
        // no such file.
        m_pages.push_back(PageHashes { "/index.html", m_index_own });
    }

    AssetTable table() const { return AssetTable { m_entries, m_scripts, m_pages }; }

    AssetResponse serve(std::string_view path, std::string_view csp = "default-src 'self'; script-src 'self'") const
    {
        // The origin is passed twice for different uses: first as the prefix that marks a URL as
        // the app's own, then as the value sent back in Access-Control-Allow-Origin.
        return framework::serve_asset(table(), std::string(k_origin) + std::string(path), k_origin, k_origin, csp);
    }

private:
    std::vector<File> m_files;
    std::vector<CspHash> m_scripts;
    std::vector<CspHash> m_index_own;
    std::vector<std::vector<std::uint8_t>> m_streams;
    std::vector<AssetEntry> m_entries;
    std::vector<PageHashes> m_pages;
};

using Files = std::vector<Table::File>;

TEST(AssetProtocol, answers_500_with_the_decoded_path_when_no_candidate_yields_a_file)
{
    Table const empty(Files{});
    // The message exposes the path after decoding. An empty path becomes index.html, "/a/b/" loses
    // its outer slashes, and "//x" loses only the first one. A percent sign without two hex digits
    // stays as it is, as in "100%". Bytes that are not UTF-8 become U+FFFD: in ED A0 80, a
    // surrogate, A0 may not follow ED, so each of the three bytes is replaced separately.
    struct {
        std::string_view url;
        std::string_view message;
    } const cases[] = {
        { "", "asset not found: index.html" },
        { "/", "asset not found: index.html" },
        { "/a/b/", "asset not found: a/b" },
        { "/%C3%A9.css", "asset not found: \xC3\xA9.css" },
        { "/%FF", "asset not found: \xEF\xBF\xBD" },
        // Maximal ill-formed subparts: E0 80 is two of them, a cut F0 9F 98 is one.
        { "/%E0%80x", "asset not found: \xEF\xBF\xBD\xEF\xBF\xBDx" },
        { "/%F0%9F%98", "asset not found: \xEF\xBF\xBD" },
        { "/%ED%A0%80", "asset not found: \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" },
        { "/100%", "asset not found: 100%" },
        { "/%zz%4", "asset not found: %zz%4" },
        { "/%2F%2Fx", "asset not found: //x" },
        { "//x", "asset not found: /x" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        auto const response = empty.serve(c.url);
        EXPECT_EQ(response.status, 500);
        EXPECT_EQ(header(response, "Content-Type"), "text/plain");
        EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), std::string(k_origin));
        // The error is plain text, and only HTML answers carry a policy.
        EXPECT_FALSE(header(response, "Content-Security-Policy"));
        EXPECT_EQ(body(response), c.message);
    }
}

TEST(AssetProtocol, a_corrupt_stream_counts_as_a_miss_and_look_up_goes_on)
{
    auto const whole = brotli(std::string(20000, 'q'));
    // Half of a valid stream begins correctly and then runs out of input, a different failure from
    // bytes that are wrong at the start.
    std::string const truncated(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2));
    // An empty stream, as in "/b", is a miss too and not an empty file. Only "/a" has a second
    // candidate that decompresses, "/a.html".
    Table const table(Files{
        { "/a", "not a brotli stream at all", true },
        { "/a.html", "<p>the a page" },
        { "/b", "", true },
        { "/c", truncated, true },
        { "/index.html", "\xFF\xFF\xFF\xFF", true },
    });
    EXPECT_FALSE(table.table().get("/a"));
    EXPECT_FALSE(table.table().get("/b"));
    EXPECT_FALSE(table.table().get("/c"));

    auto const a = table.serve("/a");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(body(a), "<p>the a page");

    // A corrupt entry page leaves nothing to fall back on.
    for (std::string_view url : { "/b", "/c", "/", "/index.html" }) {
        SCOPED_TRACE(url);
        auto const response = table.serve(url);
        EXPECT_EQ(response.status, 500);
        // Only the start is compared because the rest varies with the URL: "/b" reports "b", while
        // "/" reports "index.html".
        EXPECT_TRUE(body(response).starts_with("asset not found: "));
    }
}

TEST(AssetProtocol, decodes_files_larger_than_one_step_and_than_their_stream)
{
    // With a fixed seed std::mt19937 gives the same sequence on each run, so a failure can be
    // repeated.
    std::mt19937 random(7);
    // Random choices among three letters carry about 1.58 bits each, so 300,000 of them cannot
    // shrink much below 59 KB. That makes the stream long and the output about five times longer
    // still, too much for a buffer sized from the stream.
    std::string big;
    for (int i = 0; i < 300000; ++i)
        big += static_cast<char>('a' + random() % 3);
    Table const table(Files{ { "/big.js", big }, { "/index.html", "<html>" } });
    auto const response = table.serve("/big.js");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(body(response), big);
}

TEST(AssetProtocol, content_type_comes_from_the_content_first_then_from_the_requested_path)
{
    using namespace std::string_literals;
    // The `s` suffix matters for "/pic.json": its text has zero bytes after the fifth character,
    // and a plain literal would be cut off there.
    Table const table(Files{
        { "/index.html", "<!doctype html><p>entry" },
        { "/logo.js", "\x89PNG\r\n\x1A\nrest"s },
        { "/photo", "\xFF\xD8\xFF\xE0"s },
        { "/anim.css", "GIF89a..." },
        { "/pic.json", "RIFF\x10\x00\x00\x00WEBPVP8 "s },
        { "/doc.html", "%PDF-1.7" },
        { "/page.txt", " \r\n\t<HTML lang=\"x\">" },
        { "/frag.json", "<p>hello" },
        { "/not-html.js", "<pre>x" },
        { "/style.css", "body{}" },
        { "/data.json", "{}" },
        { "/image.svg", "\x89PNG\r\n\x1A\nrest"s },
        { "/readme.md", "# notes" },
        { "/noext", "plain words" },
        { "/sheet.css.html", "body{}" },
    });
    // A known signature beats the extension, so "/logo.js" with PNG bytes is image/png. HTML is
    // recognised after white space and in either case, but the tag name must match in full: "<p>"
    // counts and "<pre>" does not, which leaves "/not-html.js" to its extension. "/sheet.css" is
    // found under the key "/sheet.css.html", yet its type is text/css because the request ends in
    // .css.
    struct {
        std::string_view url;
        std::string_view type;
    } const cases[] = {
        { "/logo.js", "image/png" },
        { "/photo", "image/jpeg" },
        { "/anim.css", "image/gif" },
        { "/pic.json", "image/webp" },
        { "/doc.html", "application/pdf" },
        { "/page.txt", "text/html" },
        { "/frag.json", "text/html" },
        { "/not-html.js", "text/javascript" },
        { "/style.css", "text/css" },
        { "/data.json", "application/json" },
        // Never sniffed, and no known extension.
        { "/image.svg", "text/html" },
        { "/readme.md", "text/html" },
        { "/noext", "text/html" },
        // The requested path decides, not the key that was found.
        { "/page.txt/", "text/html" },
        { "/sheet.css", "text/css" },
        { "/index.html?x=.css", "text/html" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        auto const response = table.serve(c.url);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(header(response, "Content-Type"), std::string(c.type));
    }
}

TEST(AssetProtocol, page_hashes_join_the_script_directive_of_html_answers_only)
{
    std::vector<CspHash> const scripts = { { CspHashKind::Script, "'sha256-one'" }, { CspHashKind::Script, "'sha256-two'" } };
    // The two kinds part ways: the script hash joins script-src and the style hash joins
    // style-src.
    std::vector<CspHash> const own = { { CspHashKind::Script, "'sha256-own'" }, { CspHashKind::Style, "'sha256-css'" } };
    Table const table(Files{ { "/index.html", "<html>" }, { "/other.html", "<html>" }, { "/app.js", "x" } }, scripts, own);

    // Hashes are added with the shared ones first and the page's own after them, and 'self' goes
    // in before them unless it is already there. A directive the policy lacks is created at the
    // end: from "default-src 'none'" alone come a new script-src and a new style-src, while
    // default-src keeps its value. Extra spaces and empty directives disappear.
    struct {
        std::string_view url;
        std::string_view csp;
        std::optional<std::string_view> expected;
    } const cases[] = {
        { "/", "default-src 'self'; script-src 'self'",
            "default-src 'self'; script-src 'self' 'sha256-one' 'sha256-two' 'sha256-own'; style-src 'self' 'sha256-css'" },
        { "/index.html", "script-src https://cdn.example; style-src 'unsafe-inline'",
            "script-src https://cdn.example 'self' 'sha256-one' 'sha256-two' 'sha256-own'; "
            "style-src 'unsafe-inline' 'self' 'sha256-css'" },
        { "/index.html", "  default-src   'none' ;;  ", "default-src 'none'; script-src 'self' 'sha256-one' 'sha256-two' 'sha256-own'; style-src 'self' 'sha256-css'" },
        // A page without an entry in the page hash map gets the script list alone.
        { "/other", "object-src 'none'; script-src 'self'", "object-src 'none'; script-src 'self' 'sha256-one' 'sha256-two'" },
        { "/app.js", "script-src 'self'", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        auto const response = table.serve(c.url, c.csp);
        auto const policy = header(response, "Content-Security-Policy");
        // For "/app.js" the header must be absent altogether, although a policy was passed in.
        if (c.expected)
            EXPECT_EQ(policy, std::string(*c.expected));
        else
            EXPECT_FALSE(policy);
    }
}

TEST(AssetProtocol, a_url_outside_the_app_origin_gives_the_empty_path)
{
    Table const table(Files{ { "/index.html", "<html>entry" }, { "/secret.json", "{}" } });
    // The path of the foreign URL names a file the table does hold, so serving the entry page
    // shows that the path was dropped and not looked up. The fourth argument, "page", comes back
    // unchanged in the header checked below.
    auto const response = framework::serve_asset(table.table(), "https://evil.example/secret.json", k_origin, "page", "");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(body(response), "<html>entry");
    EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), "page");
}

// Outside input: no URL may crash the protocol or reach past the table.
TEST(AssetProtocol, survives_arbitrary_request_urls)
{
    // The two bodies differ, so an answer tells which file it came from.
    Table const table(Files{ { "/index.html", "<html>entry" }, { "/a.js", "a" } });
    Table const empty(Files{});
    // Pieces are chosen to combine: "%C3" followed by "%A9" forms one valid character, either
    // alone is ill-formed, and "%2" may be completed by a following "a". The origin can also turn
    // up in the middle of a URL.
    std::string_view const alphabet[] = { "/", "\\", ".", "..", "%", "%2", "%2f", "%5C", "%2e", "%FF", "%C3", "%A9",
        "%E0", "%00", "?", "#", "a", "a.js", "index.html", "\xFF", "\xC3", " ", "quillarium://localhost" };
    std::mt19937 random(42);
    for (int i = 0; i < 20000; ++i) {
        // On average one URL in four starts without the origin, when the remainder is 0; up to
        // eleven pieces follow.
        std::string url = random() % 4 ? std::string(k_origin) : std::string();
        for (int parts = static_cast<int>(random() % 12); parts > 0; --parts)
            url += alphabet[random() % std::size(alphabet)];
        auto const served = framework::serve_asset(table.table(), url, k_origin, k_origin, "script-src 'self'");
        // Status 200 is expected even for nonsense, because the entry page catches every miss.
        // ASSERT ends the run at the first bad URL and prints it instead of reporting thousands.
        ASSERT_EQ(served.status, 200) << url;
        ASSERT_TRUE(body(served) == "<html>entry" || body(served) == "a") << url;
        // The same URL against an empty table has no entry page to fall back on, so it must take
        // the error path, message included, and still give an answer.
        auto const missed = framework::serve_asset(empty.table(), url, k_origin, k_origin, "");
        ASSERT_EQ(missed.status, 500) << url;
    }
}

} // namespace
