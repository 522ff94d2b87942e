/*
 * Pins how a request becomes a command call and how an answer becomes a response with status,
 * headers and body. The head is looked at first: answer_before_body may settle a preflight or a
 * body declared too large. Otherwise IpcBody lends room through space(), is told of each read
 * through wrote(), and gives up its buffer through take() as JSON text or raw bytes. read_ipc_call
 * joins head and body into a command with its payload, and ipc_response covers the way back.
 * Several tests compare buffer addresses, capacities and kernel mapping flags, because the cost of
 * reading a large body is part of what they pin.
 */
#include "framework/ipc_protocol.hpp"

#include <gtest/gtest.h>

#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <span>
#include <string>
#include <vector>

using namespace framework;

namespace {

std::string text_of(std::span<std::uint8_t const> bytes) { return { bytes.begin(), bytes.end() }; }

// The name is compared exactly, including case, and the first match wins. A missing header gives a
// marker text instead of an empty string, so a failed comparison shows that the header was absent.
std::string header(IpcResponse const& response, std::string_view name)
{
    for (auto const& [key, value] : response.headers)
        if (key == name)
            return value;
    return "<none>";
}

// Reads `text` into a body the way the window backend does, `chunk` bytes at most a read.
IpcBody read_body(IpcRequestHead const& head, std::string_view text, std::size_t chunk = 7)
{
    IpcBody body(head);
    while (!text.empty()) {
        auto const space = body.space();
        // Empty room is how the body says that it takes no more, so the loop may end with text
        // left over.
        if (space.empty())
            break;
        // The small default splits even short bodies over several reads: 16 bytes arrive as 7, 7
        // and 2. Tests with bodies of many megabytes pass a larger chunk to stay fast.
        auto const count = std::min({ chunk, space.size(), text.size() });
        std::copy_n(text.data(), count, space.data());
        body.wrote(count);
        text.remove_prefix(count);
    }
    return body;
}

constexpr std::string_view page = "quillarium://localhost/index.html";

// The VmFlags line of the mapping that holds `address`, from /proc/self/smaps.
std::string mapping_flags(void const* address)
{
    auto const at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    bool inside = false;
    // In smaps a mapping starts with a line such as "start-end perms" in hexadecimal, followed by
    // its field lines. The flag inside set by the first has to survive until VmFlags is reached.
    for (std::string line; std::getline(smaps, line);) {
        char* end = nullptr;
        auto const start = std::strtoull(line.c_str(), &end, 16);
        // The dash directly after the first number marks a mapping's first line. A field name may
        // also begin with a hexadecimal digit: AnonHugePages parses as A, but stops at n and not
        // at a dash.
        if (end && *end == '-') {
            auto const stop = std::strtoull(end + 1, nullptr, 16);
            // The end address is exclusive, so an address equal to stop belongs to the next
            // mapping.
            inside = start <= at && at < stop;
        } else if (inside && line.starts_with("VmFlags:")) {
            return line;
        }
    }
    return "<no mapping>";
}

} // namespace

TEST(IpcProtocol, a_request_names_its_command_in_the_decoded_path_and_carries_its_payload_by_content_type)
{
    struct Case {
        std::string path;
        std::string content_type;
        std::string body;
        std::string command;
        bool raw;
        std::string payload;
    };
    // %3A and %7C decode to the colon and the bar of a plugin command, while the malformed %zz
    // stays as sent. An empty JSON body becomes {} so that a command without arguments still gets
    // an object, a request without a content type is read as JSON, and a path without a leading
    // slash is taken whole.
    Case const cases[] = {
        { "/native_commit_save", "application/json", R"({"a":1})", "native_commit_save", false, R"({"a":1})" },
        { "/plugin%3Ahttp%7Cfetch", "application/json", "[]", "plugin:http|fetch", false, "[]" },
        { "/native_x", "application/json", "", "native_x", false, "{}" },
        { "/native_x", "", "null", "native_x", false, "null" },
        { "/plugin%3Avault%7Cvault_put", "application/octet-stream", "\x01\x02", "plugin:vault|vault_put", true, "\x01\x02" },
        { "/bad%zzescape", "application/json", "{}", "bad%zzescape", false, "{}" },
        { "no_slash", "application/json", "{}", "no_slash", false, "{}" },
    };
    for (auto const& c : cases) {
        Headers headers;
        // An empty content type in a row means that the header is left out, not that it is sent
        // empty.
        if (!c.content_type.empty())
            headers.emplace_back("content-type", c.content_type);
        // The head keeps a pointer to the headers, so they have to live until the body is read and
        // the call is built.
        IpcRequestHead const head { "POST", c.path, &headers, page };
        auto call = read_ipc_call(head, read_body(head, c.body));
        EXPECT_EQ(call.command, c.command) << c.path;
        if (c.raw) {
            auto const* bytes = std::get_if<BytesPayload>(&call.payload);
            ASSERT_NE(bytes, nullptr) << c.path;
            EXPECT_EQ(text_of(bytes->bytes), c.payload);
        } else {
            auto const* json = std::get_if<JsonPayload>(&call.payload);
            ASSERT_NE(json, nullptr) << c.path;
            EXPECT_EQ(json->text, c.payload);
        }
    }
}

TEST(IpcProtocol, answers_go_back_as_json_raw_bytes_or_an_error_with_the_page_origin)
{
    auto const json = ipc_response(JsonAnswer { "[1]" }, "quillarium://localhost");
    EXPECT_EQ(json.status, 200);
    EXPECT_EQ(header(json, "Content-Type"), "application/json");
    EXPECT_EQ(header(json, "Access-Control-Allow-Origin"), "quillarium://localhost");
    EXPECT_EQ(text_of(json.body), "[1]");

    // 0 and 255 are bytes that text handling could cut off or re-encode; they must come back
    // unchanged.
    auto const raw = ipc_response(BytesAnswer { { 0, 255 } }, "quillarium://localhost");
    EXPECT_EQ(raw.status, 200);
    EXPECT_EQ(header(raw, "Content-Type"), "application/octet-stream");
    EXPECT_EQ(raw.body, (std::vector<std::uint8_t> { 0, 255 }));

    // The error value is already JSON text, quotes included, and goes out as it stands. The origin
    // here is not the app's own, which shows that the header repeats the argument.
    auto const error = ipc_response(ErrorAnswer { R"("no")" }, "http://other:8080");
    EXPECT_EQ(error.status, 400);
    EXPECT_EQ(header(error, "Content-Type"), "application/json");
    EXPECT_EQ(header(error, "Access-Control-Allow-Origin"), "http://other:8080");
    EXPECT_EQ(text_of(error.body), R"("no")");
}

// The port belongs to the origin and stays, while path and query are dropped. about:blank has no
// host part, so it falls back to the app's origin just as an empty address does.
TEST(IpcProtocol, the_page_origin_is_scheme_and_host_or_the_app_origin_without_a_page)
{
    EXPECT_EQ(page_origin_of("quillarium://localhost/index.html"), "quillarium://localhost");
    EXPECT_EQ(page_origin_of("https://example.com:8443/a/b?c"), "https://example.com:8443");
    EXPECT_EQ(page_origin_of("https://example.com"), "https://example.com");
    EXPECT_EQ(page_origin_of(""), "quillarium://localhost");
    EXPECT_EQ(page_origin_of("about:blank"), "quillarium://localhost");
}

TEST(IpcProtocol, a_preflight_is_answered_before_any_body)
{
    Headers const headers;
    auto const answer = answer_before_body({ "OPTIONS", "/x", &headers, page });
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 204);
    EXPECT_EQ(header(*answer, "Access-Control-Allow-Origin"), "quillarium://localhost");
    EXPECT_EQ(header(*answer, "Access-Control-Allow-Methods"), "POST");
    EXPECT_EQ(header(*answer, "Access-Control-Allow-Headers"), "Content-Type");
    // An ordinary POST without a declared length gets no early answer, which tells the caller to
    // go on and read the body.
    EXPECT_FALSE(answer_before_body({ "POST", "/x", &headers, page }));
}

TEST(IpcProtocol, the_body_limit_holds_the_largest_document_any_command_takes)
{
    // Base64 writes 4 characters for each started group of 3 bytes. For 33554432 bytes that is
    // 11184811 groups, or 44739244 characters.
    EXPECT_EQ(max_document_base64_chars, 4 * ((33'554'432 + 2) / 3));
    // The longest save commit the page sends: every other argument at a generous length.
    std::string const id(38, 'a');
    std::string const commit = R"({"operationId":")" + id + R"(","generation":")" + id + R"(","ticket":")"
        + std::string(128, 't') + R"(","contentBase64":")" + std::string(max_document_base64_chars, 'A') + R"("})";
    EXPECT_LE(commit.size(), max_request_body_bytes);
    // The limit is 44804780 bytes, as the refusal text in the next test spells out, so 65536 bytes
    // remain for the other arguments and the JSON around the document.
    EXPECT_LT(max_request_body_bytes, max_document_base64_chars + 1024 * 1024) << "the margin stays small";
}

TEST(IpcProtocol, a_body_declared_larger_than_any_command_takes_is_refused_before_it_is_read)
{
    struct Case {
        std::string content_length;
        bool refused;
    };
    // The limit itself is still accepted and one byte more is refused. A length that is too long
    // for a number, has trailing letters or is empty counts as not declared, so it is not refused
    // here.
    Case const cases[] = {
        { std::to_string(max_request_body_bytes), false },
        { std::to_string(max_request_body_bytes + 1), true },
        { "500000000", true },
        { "99999999999999999999999", false }, // not a number we can read: counted while reading
        { "12abc", false },
        { "", false },
    };
    for (auto const& c : cases) {
        Headers const headers { { "Content-Length", c.content_length } };
        auto const answer = answer_before_body({ "POST", "/native_commit_save", &headers, page });
        EXPECT_EQ(answer.has_value(), c.refused) << c.content_length;
        if (answer) {
            EXPECT_EQ(answer->status, 413);
            EXPECT_EQ(header(*answer, "Access-Control-Allow-Origin"), "quillarium://localhost");
            // The number is written out in this text, so a change of max_request_body_bytes has to
            // be matched here.
            EXPECT_EQ(text_of(answer->body), "\"the request body is larger than the 44804780 bytes any command accepts\"");
        }
    }
    // The lower-case name is found as well as the capitalised one used above, so the lookup does
    // not depend on case.
    EXPECT_EQ(declared_body_length({ { "content-length", "42" } }), 42u);
    EXPECT_FALSE(declared_body_length({}));
}

TEST(IpcProtocol, a_body_of_declared_length_is_read_once_into_the_buffer_the_command_parses)
{
    // 18 characters in front, 100000 in the middle and 2 at the end make 100020 bytes, which the
    // loop below delivers in 25 reads of at most 4096.
    std::string const json = R"({"contentBase64":")" + std::string(100'000, 'A') + R"("})";
    Headers const headers { { "Content-Type", "application/json" }, { "Content-Length", std::to_string(json.size()) } };
    IpcRequestHead const head { "POST", "/native_commit_save", &headers, page };
    IpcBody body(head);
    auto const* const first = body.space().data();
    for (std::string_view rest = json; !rest.empty();) {
        auto const space = body.space();
        // The room must begin exactly behind what has been written: after two reads that is first
        // + 8192. A buffer that had been reallocated would break this equation.
        ASSERT_EQ(space.data(), first + (json.size() - rest.size())) << "one buffer, never moved";
        auto const count = std::min<std::size_t>(4096, rest.size());
        std::copy_n(rest.data(), count, space.data());
        body.wrote(count);
        rest.remove_prefix(count);
    }
    // A reader learns of the end by asking for more and getting nothing, and for that it needs a
    // buffer that is not empty even after the last declared byte.
    EXPECT_FALSE(body.space().empty()) << "the read that finds the end has its room";
    auto payload = std::move(body).take();
    auto const& text = std::get<JsonPayload>(payload).text;
    EXPECT_EQ(text, json);
    // The same address after take() shows that the buffer was moved into the payload and not
    // copied.
    EXPECT_EQ(reinterpret_cast<std::uint8_t const*>(text.data()), first);
    // simdjson may read up to SIMDJSON_PADDING bytes past the end of the text, so that much spare
    // capacity is what lets it parse in place.
    EXPECT_GE(text.capacity(), text.size() + simdjson::SIMDJSON_PADDING) << "simdjson parses it without a copy";
}

TEST(IpcProtocol, a_body_of_unknown_length_grows_while_read_and_stops_one_byte_past_the_limit)
{
    Headers const json_headers { { "Content-Type", "application/json" } };
    Headers const raw_headers { { "Content-Type", "application/octet-stream" } };
    // The two content types end in different containers, a string and a byte vector, so growth and
    // limit are checked for both. Only the string needs the parser's padding.
    for (auto const* headers : { &json_headers, &raw_headers }) {
        IpcRequestHead const head { "POST", "/x", headers, page };
        std::string const largest(max_request_body_bytes, 'x');
        // Reads of 1 MiB bring the full 44804780 bytes in with 43 steps instead of millions.
        auto at_limit = read_body(head, largest, 1 << 20);
        EXPECT_FALSE(at_limit.too_large());
        auto payload = std::move(at_limit).take();
        if (auto const* json = std::get_if<JsonPayload>(&payload)) {
            EXPECT_EQ(json->text.size(), max_request_body_bytes);
            EXPECT_GE(json->text.capacity(), json->text.size() + simdjson::SIMDJSON_PADDING);
        } else {
            EXPECT_EQ(std::get<BytesPayload>(payload).bytes.size(), max_request_body_bytes);
        }

        // Two bytes over, so the body still has input to turn down after taking the one byte that
        // proves the excess.
        auto over = read_body(head, largest + "xx", 1 << 20);
        EXPECT_TRUE(over.too_large());
        EXPECT_TRUE(over.space().empty()) << "nothing more is read";
    }
}

TEST(IpcProtocol, a_body_of_unknown_length_moves_once_from_its_first_room_to_the_limit)
{
    std::string const text = "[" + std::string(3 << 20, '1') + "]";
    for (char const* type : { "application/json", "application/octet-stream" }) {
        Headers const headers { { "Content-Type", type } };
        IpcRequestHead const head { "POST", "/x", &headers, page };
        IpcBody body(head);
        std::vector<std::uint8_t const*> buffers;
        for (std::string_view rest = text; !rest.empty();) {
            auto const space = body.space();
            // Going back from the room by the number of bytes already read gives the start of the
            // buffer. A start that differs from the last one noted means that the content has
            // moved.
            auto const* const start = space.data() - (text.size() - rest.size());
            if (buffers.empty() || buffers.back() != start)
                buffers.push_back(start);
            auto const count = std::min<std::size_t>(64 * 1024, rest.size());
            std::copy_n(rest.data(), count, space.data());
            body.wrote(count);
            rest.remove_prefix(count);
        }
        // One start belongs to the first room and one to the room that reaches to the limit. A
        // buffer that doubled on its way to 3145730 bytes would show up with more of them.
        EXPECT_EQ(buffers.size(), 2u) << type << ": what was read is copied once, not at every doubling";
        auto payload = std::move(body).take();
        if (auto const* json = std::get_if<JsonPayload>(&payload))
            EXPECT_EQ(json->text, text);
        else
            EXPECT_EQ(text_of(std::get<BytesPayload>(payload).bytes), text);
    }
}

TEST(IpcProtocol, the_room_of_a_large_body_asks_for_no_huge_pages)
{
    // The read faults the room in on the window's thread, where fresh huge pages
    // can stall it for tens of milliseconds.
    for (char const* type : { "application/json", "application/octet-stream" }) {
        Headers const headers { { "Content-Type", type } };
        IpcRequestHead const head { "POST", "/x", &headers, page };
        IpcBody body(head);
        // Reports the first room as full without filling it, which is enough to make the next
        // space() hand out the large room. The content does not matter here.
        body.wrote(body.space().size());
        auto const room = body.space();
        // Makes sure that the large room is the one under test; a small one would say nothing
        // about huge pages.
        ASSERT_GT(room.size(), 32u << 20) << type;
        // An address in the middle belongs surely to the room itself, while its edges could share
        // a mapping with something else.
        auto const flags = mapping_flags(room.data() + room.size() / 2);
        ASSERT_NE(flags, "<no mapping>") << type;
        // hg is the kernel's mark for a mapping advised to use huge pages. The leading space makes
        // the search match the start of a flag.
        EXPECT_EQ(flags.find(" hg"), std::string::npos) << type << ": " << flags;
    }
}

TEST(IpcProtocol, a_body_longer_than_declared_is_still_counted_against_the_limit)
{
    // The declared 3 passes the early check, so it may serve as a hint for the buffer but not as
    // proof of the size. Only counting what arrives can catch this body.
    Headers const headers { { "Content-Length", "3" } };
    IpcRequestHead const head { "POST", "/x", &headers, page };
    auto body = read_body(head, std::string(max_request_body_bytes + 1, 'x'), 1 << 20);
    EXPECT_TRUE(body.too_large());
}
