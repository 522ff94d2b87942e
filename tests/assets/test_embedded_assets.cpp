/*
 * Checks the teacher application's embedded asset table from two sides: what the table holds, and
 * what serve_asset answers when a request is resolved against it. Stored bytes read by plain() and
 * response bodies from serve() both go through table(), so they can be compared directly. The
 * policy tests compute the script hashes anew from the script bytes with OpenSSL, so the hashes
 * kept in the table are compared with an independent result. The last two tests tie the entry
 * page's references and the build record to the table's keys. The record is also held against the
 * files under QUILL_SOURCE_DIR, so that tree must be present when the test runs.
 */
#include "assets/embedded_assets.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

namespace {

// Used three times by serve(): as the start of the request URL and as both origin arguments. The
// serving test expects the same text back in Access-Control-Allow-Origin.
constexpr std::string_view k_origin = "quillarium://localhost";

// The base policy the page is served under, as the application configures it.
constexpr std::string_view k_policy = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
                                      "img-src 'self' data: blob: https://quillarium.murvo.cn; "
                                      "media-src 'self' blob: https://quillarium.murvo.cn; font-src 'self' data:; "
                                      "connect-src 'self' ipc: http://ipc.localhost https://quillarium.murvo.cn; "
                                      "object-src 'none'; base-uri 'self'; form-action 'self'";

// Keys are spelled out in full, so a renamed module or stylesheet fails the key, serving and
// reference tests until these constants follow.
constexpr std::string_view k_module = "/assets/e-zg1WcvEn.js";
constexpr std::string_view k_stylesheet = "/assets/a-YOqFsbdK.css";
// The order matters: the policy test appends the hashes in this order, and the hash test pairs
// element i with script_hashes[i]. It is not the order in which the entry page references the
// scripts.
constexpr std::string_view k_scripts[] = { k_module, "/capability-probe.js", "/legacy-redirect.js" };

framework::AssetTable const& table() { return teacher::embedded_asset_table(); }

framework::AssetResponse serve(std::string_view path)
{
    // The path is appended as written, so escapes, backslashes and dot segments reach serve_asset
    // untouched. An empty path asks for the bare origin.
    return framework::serve_asset(table(), std::string(k_origin) + std::string(path), k_origin, k_origin, k_policy);
}

std::optional<std::string> header(framework::AssetResponse const& response, std::string_view name)
{
    // Names are compared with their case, and the first match wins, so a repeated header would
    // show only its first value.
    for (auto const& [key, value] : response.headers)
        if (key == name)
            return value;
    return std::nullopt;
}

std::string text(std::vector<std::uint8_t> const& bytes) { return { bytes.begin(), bytes.end() }; }

std::string plain(std::string_view key)
{
    auto const bytes = table().get(key);
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot stand in
    // a function that returns a string. A missing key is recorded as a failure and the caller goes
    // on with an empty text.
    EXPECT_TRUE(bytes) << key;
    return bytes ? text(*bytes) : std::string();
}

// Builds a CSP hash source from the SHA-256 of the script's exact bytes. The 32 digest bytes
// become 44 base64 symbols, padding included; with the 8 characters of the opening quote and
// "sha256-" and the closing quote that makes 53.
std::string hash_source(std::string_view script)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(script.data(), script.size(), digest, &size, EVP_sha256(), nullptr);
    // EVP_EncodeBlock writes a NUL after the 44 symbols, so 45 bytes must fit here. The length it
    // returns leaves the NUL out.
    unsigned char encoded[64] = {};
    int const length = EVP_EncodeBlock(encoded, digest, static_cast<int>(size));
    return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(length)) + "'";
}

std::vector<std::string> script_directive(std::string const& policy)
{
    std::vector<std::string> sources;
    // The trailing space keeps a longer directive name such as script-src-elem from matching.
    auto const start = policy.find("script-src ");
    if (start == std::string::npos)
        return sources;
    auto const end = policy.find(';', start);
    std::istringstream words(policy.substr(start, end == std::string::npos ? std::string::npos : end - start));
    std::string word;
    // The first word is the directive's own name and is dropped; the words after it are the
    // sources, in policy order.
    words >> word;
    while (words >> word)
        sources.push_back(word);
    return sources;
}

TEST(EmbeddedAssets, holds_the_eight_files_each_decoding)
{
    std::set<std::string_view> const expected = { "/index.html", k_module, k_stylesheet, "/capability-probe.js",
        "/legacy-redirect.js", "/role-build.json", "/unsupported.html", "/unsupported.css" };
    std::set<std::string_view> keys;
    for (auto const& entry : table().entries) {
        keys.insert(entry.path);
        EXPECT_TRUE(table().get(entry.path)) << entry.path;
    }
    EXPECT_EQ(keys, expected);
    // The set above folds duplicate paths into one, so the plain count is needed to notice an
    // entry stored twice.
    EXPECT_EQ(table().entries.size(), 8u);
}

TEST(EmbeddedAssets, serves_each_request_from_the_right_entry)
{
    // Query and fragment are cut off in either order, percent escapes are decoded, and backslashes
    // and doubled slashes count as one separator. An .html page is found without its extension
    // ("/unsupported"), but a .json file is not: "/role-build" gets the entry page. So does
    // "/INDEX.HTML", as would a path that matches nothing, and climbing out with ".." ends there
    // too.
    struct {
        std::string_view url;
        std::string_view key;
        std::string_view type;
    } const cases[] = {
        { "", "/index.html", "text/html" },
        { "/", "/index.html", "text/html" },
        { "/classes/42", "/index.html", "text/html" },
        { "/INDEX.HTML", "/index.html", "text/html" },
        // The entry page stands in for a missing file as HTML, whatever was asked for.
        { "/missing.svg", "/index.html", "text/html" },
        { "/assets/logo.SVG", "/index.html", "text/html" },
        { "/missing.png", "/index.html", "text/html" },
        { "/assets/missing.css", "/index.html", "text/html" },
        { "/index.html/", "/index.html", "text/html" },
        { "/assets/e-zg1WcvEn.js?v=2#top", k_module, "text/javascript" },
        { "/assets/e-zg1WcvEn.js#top?v=2", k_module, "text/javascript" },
        { "/assets\\e-zg1WcvEn.js", k_module, "text/javascript" },
        { "//assets//./e-zg1WcvEn.js", k_module, "text/javascript" },
        { "/assets/%2e/e-zg1WcvEn.js", k_module, "text/javascript" },
        { "/assets/a-YOqFsbdK.css", k_stylesheet, "text/css" },
        { "/capability-probe.js", "/capability-probe.js", "text/javascript" },
        { "/legacy-redirect.js", "/legacy-redirect.js", "text/javascript" },
        { "/role%2Dbuild.json", "/role-build.json", "application/json" },
        { "/role-build", "/index.html", "text/html" },
        { "/unsupported", "/unsupported.html", "text/html" },
        { "/unsupported.html/", "/unsupported.html", "text/html" },
        { "/unsupported.css", "/unsupported.css", "text/css" },
        { "/..%2f..%2fetc/passwd", "/index.html", "text/html" },
        { "/../../etc/passwd", "/index.html", "text/html" },
        { "/assets/../index.html", "/index.html", "text/html" },
        { "/%FF%FE", "/index.html", "text/html" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        auto const response = serve(c.url);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(text(response.body), plain(c.key));
        EXPECT_EQ(header(response, "Content-Type"), std::string(c.type));
        EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), std::string(k_origin));
        // Only pages carry a policy. The test goes by the entry that was served and not by the
        // URL, so "/missing.svg", answered with the entry page, must have one.
        EXPECT_EQ(header(response, "Content-Security-Policy").has_value(), c.key.ends_with(".html"));
    }
}

TEST(EmbeddedAssets, pages_carry_the_policy_with_the_three_script_hashes_last)
{
    std::vector<std::string> hashes;
    for (auto const script : k_scripts)
        hashes.push_back(hash_source(plain(script)));

    for (std::string_view page : { "/index.html", "/unsupported.html" }) {
        SCOPED_TRACE(page);
        auto const policy = header(serve(page), "Content-Security-Policy");
        ASSERT_TRUE(policy);
        auto const sources = script_directive(*policy);
        // 'self' comes from the base policy, and the hashes must follow it in the order of
        // k_scripts.
        std::vector<std::string> expected = { "'self'" };
        expected.insert(expected.end(), hashes.begin(), hashes.end());
        EXPECT_EQ(sources, expected);
        // Every other directive is the base policy's, unchanged.
        std::string base = *policy;
        // Each hash is taken out together with the blank before it, so that what remains can equal
        // the base policy character for character.
        for (auto const& hash : hashes)
            base.erase(base.find(" " + hash), hash.size() + 1);
        EXPECT_EQ(base, k_policy);
    }
}

TEST(EmbeddedAssets, hash_sources_are_the_sha256_of_the_served_scripts)
{
    // An ASSERT, because the loop indexes script_hashes by positions of k_scripts.
    ASSERT_EQ(table().script_hashes.size(), std::size(k_scripts));
    for (std::size_t i = 0; i < std::size(k_scripts); ++i) {
        auto const& hash = table().script_hashes[i];
        EXPECT_EQ(hash.kind, framework::CspHashKind::Script);
        EXPECT_EQ(hash.source.size(), 53u);
        EXPECT_EQ(hash.source, hash_source(text(serve(k_scripts[i]).body))) << k_scripts[i];
    }
    // Both page records exist but hold no hashes of their own, so the three that csp_hashes gives
    // for the entry page equal the number of script hashes shared by the table.
    ASSERT_EQ(table().page_hashes.size(), 2u);
    for (auto const& page : table().page_hashes)
        EXPECT_TRUE(page.hashes.empty()) << page.page;
    EXPECT_EQ(table().csp_hashes("/index.html").size(), 3u);
}

TEST(EmbeddedAssets, the_entry_page_references_table_keys_and_has_no_inline_script)
{
    std::string const page = plain("/index.html");
    // Matches only references that start with "./" and captures what follows, so
    // "./legacy-redirect.js" becomes the key "/legacy-redirect.js" once the slash is put in front.
    std::regex const reference(R"re((?:src|href)="\./([^"]+)")re");
    std::vector<std::string> keys;
    for (std::sregex_iterator it(page.begin(), page.end(), reference), end; it != end; ++it)
        keys.push_back("/" + (*it)[1].str());
    std::vector<std::string> const expected = { "/legacy-redirect.js", "/capability-probe.js", std::string(k_module),
        std::string(k_stylesheet) };
    // The matches come in page order, so this also fixes the order in which the page names its
    // scripts.
    EXPECT_EQ(keys, expected);
    for (auto const& key : keys)
        EXPECT_TRUE(table().get(key)) << key;

    // Captures the attributes of each opening tag. A tag without a relative src would be an inline
    // or foreign script and fails the loop; closing tags do not match because of their slash.
    std::regex const script_tag("<script([^>]*)>");
    int scripts = 0;
    for (std::sregex_iterator it(page.begin(), page.end(), script_tag), end; it != end; ++it, ++scripts)
        EXPECT_NE((*it)[1].str().find(" src=\"./"), std::string::npos) << (*it)[0];
    EXPECT_EQ(scripts, 3);
    EXPECT_EQ(page.find("<style"), std::string::npos);
    EXPECT_EQ(page.find("nonce"), std::string::npos);
}

TEST(EmbeddedAssets, the_build_record_lists_the_existing_sources_sorted)
{
    std::string const record = plain("/role-build.json");
    // ordered_json keeps the members in file order. The plain json type would sort the keys, and
    // both the dump comparison and the walk below depend on the original order.
    auto const json = nlohmann::ordered_json::parse(record);
    EXPECT_EQ(record, json.dump(2)); // two-space indentation, no line end after the brace
    ASSERT_EQ(json.size(), 3u);
    auto member = json.begin();
    EXPECT_EQ(member.key(), "schema");
    EXPECT_EQ(*member, 1);
    // The iterator moves on inside the expectation, and the next line reads the value of the
    // member just reached, so these checks must keep their order.
    EXPECT_EQ((++member).key(), "appId");
    EXPECT_EQ(*member, "teacher");
    EXPECT_EQ((++member).key(), "sourceModules");

    auto const modules = member->get<std::vector<std::string>>();
    EXPECT_TRUE(std::is_sorted(modules.begin(), modules.end()));
    // In a sorted list equal names are neighbours, so finding no adjacent pair means there is no
    // duplicate.
    EXPECT_EQ(std::adjacent_find(modules.begin(), modules.end()), modules.end());
    for (auto const& module : modules)
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(QUILL_SOURCE_DIR) / module)) << module;

    // Every embedded file but the record itself is one of its sources.
    std::set<std::string> expected;
    // A key becomes a path relative to the source tree: "/index.html" gives "assets/index.html".
    for (auto const& entry : table().entries)
        if (entry.path != "/role-build.json")
            expected.insert("assets" + std::string(entry.path));
    EXPECT_EQ(std::set<std::string>(modules.begin(), modules.end()), expected);

    // And the embedded copy is the one in the source tree.
    std::ifstream source(std::filesystem::path(QUILL_SOURCE_DIR) / "assets/role-build.json", std::ios::binary);
    // Read in binary mode so that line ends are compared as stored. A file that cannot be opened
    // reads as empty text and fails the comparison.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(source), {}), record);
}

} // namespace
