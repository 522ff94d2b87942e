/*
 * Drives the argument readers CommandArgs and InPlaceArgs through whole calls. A handler
 * registered on an AppBuilder reads its arguments and either rejects with an error text or
 * resolves with JSON, and TestApp hands that answer back to the test. The tables compare the error
 * texts themselves, so a change of wording in a reader shows up here. Further tests cover text
 * shared with the payload, entering a nested record, reads after a broken walk, and agreement
 * between two ways of reading the same payload. One test calls plain_json_run directly, without an
 * app.
 */
#include "framework/command_args.hpp"
#include "framework/command_args_in_place.hpp"
#include "framework/json_plain_run.hpp"
#include "framework/testing/test_app.hpp"
#include "tests/framework/in_place_reads.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

using namespace framework;
using namespace framework::testing;

namespace {

// Answers the string argument "id" and the boolean argument "flag".
TestApp args_app()
{
    // The reads stop at the first failure in the order window, id, flag, so the error names the
    // earliest bad argument even when a later one is wrong as well.
    AppBuilder builder;
    builder.invoke_handler([](Invoke call) {
        CommandArgs args(call);
        auto window = args.window();
        if (!window) {
            call.resolver.reject_message(window.error());
            return true;
        }
        auto id = args.string("id");
        if (!id) {
            call.resolver.reject_message(id.error());
            return true;
        }
        auto flag = args.boolean("flag");
        if (!flag) {
            call.resolver.reject_message(flag.error());
            return true;
        }
        // json_string adds the JSON quotes, so id a with flag true arrives at the test as "a+"
        // with the quotes as part of the text; flag false would give "a-".
        call.resolver.resolve_json(json_string(*id + (*flag ? "+" : "-")));
        return true;
    });
    // The context grants nothing, and the tests still reach the handler under the name cmd, so
    // such a plain name needs no grant.
    return TestApp(std::move(builder), {});
}

} // namespace

// Keys the handler does not ask for, such as extra, are passed over without an error. A null id is
// a present value of the wrong type and not a missing argument, and an array in place of the
// object fails at the first key read.
TEST(CommandArgs, takes_values_by_key_and_answers_the_framework_texts)
{
    auto app = args_app();
    EXPECT_EQ(json_of(app.invoke("cmd", R"({"id":"a","flag":true,"extra":[1]})")), "\"a+\"");

    struct {
        std::string json;
        std::string error;
    } const cases[] = {
        { R"({"flag":true})", "command cmd is missing the argument id" },
        { R"({"id":1,"flag":true})",
            "command cmd got an invalid argument id: The JSON element does not have the requested type." },
        { R"({"id":null,"flag":true})",
            "command cmd got an invalid argument id: The JSON element does not have the requested type." },
        { R"({"id":"a","flag":"true"})",
            "command cmd got an invalid argument flag: The JSON element does not have the requested type." },
        { R"({"id":"a")", "command cmd got an invalid argument id: " },
        { R"(["id"])",
            "command cmd got an invalid argument id: The JSON element does not have the requested type." },
    };
    // The comparison is by prefix because the row with the cut-off object leaves the parser's own
    // text open after "argument id: ". The other rows spell out the text in full.
    for (auto const& c : cases) {
        auto message = error_message_of(app.invoke("cmd", c.json));
        // This must be an ASSERT: the next line dereferences message, which is empty if the call
        // was resolved.
        ASSERT_TRUE(message) << c.json;
        EXPECT_TRUE(message->starts_with(c.error)) << c.json << " -> " << *message;
    }
}

// The window check passes here, so the first thing to fail is the read of id, and the text names
// that key although flag is just as unreadable.
TEST(CommandArgs, a_bytes_payload_fails_at_the_first_key)
{
    auto app = args_app();
    EXPECT_EQ(error_message_of(app.invoke_bytes("cmd", { 1, 2, 3 })),
        "command cmd needs the argument id from a JSON object, but the payload is raw bytes");
}

// The payload {} lacks id too, so getting the window text shows that the window is checked first.
TEST(CommandArgs, a_web_view_without_a_window_fails_before_any_argument)
{
    auto app = args_app();
    EXPECT_EQ(error_message_of(app.invoke("cmd", "{}", { .without_window = true })),
        "command cmd needs the calling window, but the web view has none");
}

namespace {

// Answers the text "id", the number "n" and the large text "doc", read in place.
TestApp in_place_app()
{
    AppBuilder builder;
    builder.invoke_handler([](Invoke call) {
        InPlaceArgs args(call);
        auto id = args.string("id");
        // Each step reads only if the one before it succeeded and otherwise carries that error
        // along, so doc ends up holding the first failure of the three. With n sent as "1",
        // large_string is not called and doc holds the error about n.
        auto n = id ? args.unsigned_integer("n") : std::unexpected(id.error());
        auto doc = n ? args.large_string("doc") : std::unexpected(n.error());
        // Text that already equals the expected QUJD is used as it stands; anything else is put
        // through unescaped(). If that fails, doc keeps its earlier value, so the row with the bad
        // escape Q\x can pass only when large_string itself reports the error.
        if (doc && *doc != "QUJD")
            if (auto unescaped = args.unescaped())
                doc = *unescaped;
        if (!doc)
            call.resolver.reject_message(doc.error());
        else
            call.resolver.resolve_json(json_string(*id + std::to_string(*n) + std::string(*doc)));
        return true;
    });
    return TestApp(std::move(builder), {});
}

// Answers the 8-bit "version" and the optional number "limit" as "version/limit".
TestApp number_app()
{
    AppBuilder builder;
    builder.invoke_handler([](Invoke call) {
        CommandArgs args(call);
        auto version = args.unsigned_byte("version");
        // The result has two layers: the outer one tells whether the read succeeded, the inner one
        // whether a number was given. That is why the value below is reached with **limit, and
        // only after both checks.
        auto limit = args.optional_unsigned_integer("limit");
        // Both arguments have been read by now, and the error of version wins when both are bad.
        if (!version || !limit)
            call.resolver.reject_message(!version ? version.error() : limit.error());
        else
            call.resolver.resolve_json(
                json_string(std::to_string(*version) + "/" + (*limit ? std::to_string(**limit) : std::string("none"))));
        return true;
    });
    return TestApp(std::move(builder), {});
}

} // namespace

TEST(InPlaceArgs, answers_the_same_framework_texts_and_unescapes_a_large_text_only_when_it_must)
{
    auto app = in_place_app();
    // The payload holds the keys in the reverse of the order the handler reads them, so a read
    // must not depend on where its key lies. The answer joins a, 7 and QUJD.
    EXPECT_EQ(json_of(app.invoke("cmd", R"({"doc":"QUJD","n":7,"id":"a"} )")), "\"a7QUJD\"");
    EXPECT_EQ(json_of(app.invoke("cmd", R"({"id":"a","n":7,"doc":"Q\u0055JD"})")), "\"a7QUJD\"");
    struct {
        std::string json;
        std::string error;
    } const cases[] = {
        { R"({"n":1,"doc":""})", "command cmd is missing the argument id" },
        { R"({"id":"a","n":"1","doc":""})",
            "command cmd got an invalid argument n: The JSON element does not have the requested type." },
        { R"({"id":"a","n":1,"doc":2})",
            "command cmd got an invalid argument doc: The JSON element does not have the requested type." },
        { R"({"id":"a","n":1})", "command cmd is missing the argument doc" },
        { R"({"id":"a","n":1,"doc":"Q\x"})",
            "command cmd got an invalid argument doc: Problem while parsing a string" },
        { R"(["id"])", "command cmd got an invalid argument id: The JSON element does not have the requested type." },
    };
    // Here the whole text must match, not just its beginning as in the CommandArgs table, so the
    // parser's own wording is pinned too.
    for (auto const& c : cases)
        EXPECT_EQ(error_message_of(app.invoke("cmd", c.json)), c.error) << c.json;
    EXPECT_EQ(error_message_of(app.invoke_bytes("cmd", { 1, 2, 3 })),
        "command cmd needs the argument id from a JSON object, but the payload is raw bytes");
}

TEST(InPlaceArgs, a_shared_text_outlives_the_call_in_the_payload_itself_or_in_a_copy_when_it_had_escapes)
{
    // The handler keeps the text past the call and the reader; the payload's block keeps it alive.
    auto kept = std::make_shared<std::optional<SharedText>>();
    AppBuilder builder;
    // The handler captures the shared_ptr by value, so it and the test own the same slot. The slot
    // stays empty until a call has read doc successfully.
    builder.invoke_handler([kept](Invoke call) {
        InPlaceArgs args(call);
        auto text = args.shared_string("doc");
        if (!text) {
            call.resolver.reject_message(text.error());
            return true;
        }
        *kept = *text;
        call.resolver.resolve_json("null");
        return true;
    });
    TestApp app(std::move(builder), {});

    ASSERT_TRUE(json_of(app.invoke("cmd", R"({"id":"a","doc":"QUJD" })")));
    ASSERT_TRUE(*kept);
    // A reference into the slot, not a copy: the second call overwrites the slot, so the checks
    // through plain have to come before it.
    auto const& plain = **kept;
    EXPECT_EQ(plain.text, "QUJD");
    // Finding the key next to the value shows that the owner is the whole JSON text and not a
    // string made for the value alone.
    EXPECT_NE(plain.owner->find(R"("doc":"QUJD")"), std::string::npos) << "the owner is the payload";
    // Together these two bounds show that the view lies inside the owner's buffer, so the
    // characters were not copied and stay valid as long as the owner does.
    EXPECT_GE(plain.text.data(), plain.owner->data());
    EXPECT_LE(plain.text.data() + plain.text.size(), plain.owner->data() + plain.owner->size());

    // The decoded text QUJ/ occurs nowhere in this payload, since U and the slash are both sent as
    // escapes. A view into the payload cannot represent it, so the owner must be a string holding
    // exactly the decoded text.
    ASSERT_TRUE(json_of(app.invoke("cmd", R"({"doc":"Q\u0055J\/"})")));
    EXPECT_EQ((*kept)->text, "QUJ/");
    EXPECT_EQ(*(*kept)->owner, "QUJ/");

    struct {
        std::string json;
        std::string error;
    } const cases[] = {
        { R"({"doc":7})", "command cmd got an invalid argument doc: The JSON element does not have the requested type." },
        { R"({"doc":"Q\x"})", "command cmd got an invalid argument doc: Problem while parsing a string" },
        { R"({})", "command cmd is missing the argument doc" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(error_message_of(app.invoke("cmd", c.json)), c.error) << c.json;
}

TEST(InPlaceArgs, entering_a_record_takes_its_members_only_when_it_has_exactly_its_keys)
{
    // Enters "r" with the keys "v" and "x", then answers "v" as a byte and "x" as its JSON.
    AppBuilder builder;
    builder.invoke_handler([](Invoke call) {
        InPlaceArgs args(call);
        // The result separates two outcomes: an error when r is missing or the payload is no
        // object, and false when r is there but is not a record with exactly these keys.
        auto entered = args.enter("r", { "v", "x" });
        if (!entered) {
            call.resolver.reject_message(entered.error());
            return true;
        }
        if (!*entered) {
            call.resolver.reject_message("refused");
            return true;
        }
        // After entering, keys are looked up inside r. In the first accepted row the outer object
        // has its own v of 9, and the answer must still be the inner 255.
        auto v = args.unsigned_byte("v");
        auto x = v ? args.value("x") : std::unexpected(v.error());
        // x stands for the error of v when v failed, so one check covers both reads. In the
        // answer, minify drops the spaces of the raw JSON, turning {"a": [1, null]} into
        // {"a":[1,null]}.
        if (!x)
            call.resolver.reject_message(x.error());
        else
            call.resolver.resolve_json(json_string(std::to_string(*v) + " " + simdjson::minify(*x)));
        return true;
    });
    TestApp app(std::move(builder), {});

    struct {
        std::string json;
        std::string answer;
    } const accepted[] = {
        { R"({"v":9,"r":{"x":{"a": [1, null]},"v":255}})", "\"255 {\\\"a\\\":[1,null]}\"" },
        { R"({"r":{"v":0,"x":"t"}})", "\"0 \\\"t\\\"\"" },
        { R"({"r":{"v":1,"x":[true]}})", "\"1 [true]\"" },
    };
    for (auto const& c : accepted)
        EXPECT_EQ(json_of(app.invoke("cmd", c.json)), c.answer) << c.json;

    // A key too few, a key too many, a repeated key, an array and a string are all refused by
    // enter. The value 256 is different: the keys fit, so enter succeeds, and the read of v fails
    // because a byte ends at 255.
    struct {
        std::string json;
        std::string error;
    } const refused[] = {
        { R"({"r":{"v":1}})", "refused" },
        { R"({"r":{"v":1,"x":2,"y":3}})", "refused" },
        { R"({"r":{"v":1,"x":2,"v":1}})", "refused" },
        { R"({"r":[1,2]})", "refused" },
        { R"({"r":"v"})", "refused" },
        { R"({"v":1,"x":2})", "command cmd is missing the argument r" },
        { R"({"r":{"v":256,"x":2}})",
            "command cmd got an invalid argument v: The JSON number is too large or too small to fit within the requested type." },
        { R"([1])", "command cmd got an invalid argument r: The JSON element does not have the requested type." },
    };
    for (auto const& c : refused)
        EXPECT_EQ(error_message_of(app.invoke("cmd", c.json)), c.error) << c.json;
}

TEST(InPlaceArgs, a_read_after_a_broken_walk_answers_its_error_instead_of_walking_on)
{
    // Enters "r" with the one key "a", then reads "id" wherever the reader stands.
    AppBuilder builder;
    builder.invoke_handler([](Invoke call) {
        InPlaceArgs args(call);
        auto entered = args.enter("r", { "a" });
        // There is no early return after enter, on purpose of the check: id is read whatever enter
        // answered, and the reply joins both outcomes around a bar.
        auto id = args.string("id");
        call.resolver.resolve_json(json_string((entered ? (*entered ? "in" : "refused") : entered.error()) + " | "
            + (id ? *id : id.error())));
        return true;
    });
    TestApp app(std::move(builder), {});
    std::string const structure = "The JSON document has an improper structure: missing or superfluous commas, "
                                  "braces, missing keys, etc.";
    // A refused record leaves the reader in the outer object, so id is found there. Once inside r,
    // the outer id is out of reach and counts as missing. In the last two rows the JSON itself is
    // broken, at "1 2" inside r or at the stray u while walking past q, and the later read of id
    // must report that damage rather than a missing key.
    struct {
        std::string json;
        std::string answer;
    } const cases[] = {
        { R"({"r":{"b":1},"id":"k"})", "refused | k" },
        { R"({"r":{"a":"v"},"id":"k"})", "in | command cmd is missing the argument id" },
        { R"({"r":{"a":1 2},"id":"k"})", "refused | command cmd got an invalid argument id: " + structure },
        { R"({"q":{"a":"x"u})", "command cmd got an invalid argument r: " + structure
                + " | command cmd got an invalid argument id: " + structure },
    };
    for (auto const& c : cases)
        EXPECT_EQ(json_of(app.invoke("cmd", c.json)), json_string(c.answer)) << c.json;
}

TEST(InPlaceArgs, a_reader_told_the_large_texts_key_answers_every_read_as_one_that_walks_the_payload_as_sent)
{
    // The rows vary what surrounds the large text: the key spelled inside another string's
    // escapes, the key nested in a record or listed in an array ahead of the real one, escapes,
    // non-ASCII and invalid bytes, a control character, an empty text, and JSON that breaks off or
    // lacks a value.
    std::string const cases[] = {
        R"({"id":"a","version":2,"doc":"QUJD"})",
        R"({ "doc" :  "QU JD~" , "id":"a"})",
        R"({"id":"\"doc\":\"QUJD","doc":"RUZH"})",
        R"({"id":"a","doc":"Q\u0055JD"})",
        "{\"id\":\"a\",\"doc\":\"QU\xc3\xa9\"}",
        "{\"id\":\"a\",\"doc\":\"QU\xffJD\"}",
        "{\"id\":\"a\",\"doc\":\"QU\x01JD\"}",
        R"({"request":{"version":1,"family":"share","doc":"QUJD"},"id":"a"})",
        R"({"request":{"version":1,"doc":"QUJD"},"id":"a"})",
        R"({"x":{"doc":"QUJD"},"doc":"RUZH","id":"a"})",
        R"({"x":["doc","QUJD"],"doc":"RUZH"})",
        R"({"id":"a","doc":"QUJD)",
        R"({"doc":"QUJD","id":})",
        R"({"doc":"","id":"a"})",
    };
    // Only agreement is asserted. The reader that gets no key is the reference, so a row needs no
    // written-out expectation, and a row that both read wrongly in the same way would pass.
    for (auto const& json : cases)
        EXPECT_EQ(in_place_reads(json, "doc"), in_place_reads(json, {})) << json;
}

TEST(PlainJsonRun, ends_at_the_first_byte_a_json_string_holds_only_escaped_wherever_it_lies_in_a_long_text)
{
    // 20 MiB, that is 20971520 bytes. The positions below include both neighbours of the exact
    // middle, the first byte and the last one.
    constexpr std::size_t size = std::size_t { 20 } << 20;
    // The position is also the expected result, since the run's length equals the index of the
    // byte that ends it. Besides the quote, the backslash and control characters, bytes from 0x80
    // up end the run as well, so a plain run is ASCII.
    struct {
        std::size_t at;
        char byte;
    } const cases[] = {
        { 0, '"' },
        { 1000, '\\' },
        { size / 2 - 1, '\x1f' },
        { size / 2, '\x80' },
        { size / 2 + 77, '"' },
        { size - 1, '\xff' },
        { size, 0 }, // none: the run is the whole text
    };
    for (auto const& c : cases) {
        std::string text(size, 'Q');
        text[size / 3] = '\x7f'; // DEL is plain
        // The last row has its position at the end of the text, where there is no byte to replace.
        if (c.at < size)
            text[c.at] = c.byte;
        EXPECT_EQ(plain_json_run(text), c.at) << c.at;
        // The same text cut to 300 bytes checks short input: the row at 0 still gives 0, while a
        // stop at 1000 lies beyond the cut and gives 300. The template argument is needed because
        // 300 is an int and the position is a size_t.
        EXPECT_EQ(plain_json_run(std::string_view(text).substr(0, 300)), std::min<std::size_t>(c.at, 300)) << c.at;
    }
}

TEST(CommandArgs, an_unsigned_byte_and_an_optional_number_take_only_integers_in_range)
{
    auto app = number_app();
    // An absent limit and a null one both count as none. 18446744073709551615 is the largest
    // unsigned 64-bit value and must come through without rounding.
    struct {
        std::string json;
        std::string answer;
    } const accepted[] = {
        { R"({"version":0})", "\"0/none\"" },
        { R"({"version":255,"limit":null})", "\"255/none\"" },
        { R"({"version":1,"limit":18446744073709551615})", "\"1/18446744073709551615\"" },
    };
    for (auto const& c : accepted)
        EXPECT_EQ(json_of(app.invoke("cmd", c.json)), c.answer) << c.json;

    std::string const wrong_type = "The JSON element does not have the requested type.";
    std::string const out_of_range = "The JSON number is too large or too small to fit within the requested type.";
    // Integers that do not fit, such as 256 or -1, get the range text. 1.0 gets the type text
    // although its value is whole, because it is not written as an integer.
    struct {
        std::string json;
        std::string error;
    } const refused[] = {
        { R"({})", "command cmd is missing the argument version" },
        { R"({"version":256})", "command cmd got an invalid argument version: " + out_of_range },
        { R"({"version":-1})", "command cmd got an invalid argument version: " + out_of_range },
        { R"({"version":1.0})", "command cmd got an invalid argument version: " + wrong_type },
        { R"({"version":"1"})", "command cmd got an invalid argument version: " + wrong_type },
        { R"({"version":1,"limit":-5})", "command cmd got an invalid argument limit: " + out_of_range },
        { R"({"version":1,"limit":"5"})", "command cmd got an invalid argument limit: " + wrong_type },
    };
    for (auto const& c : refused)
        EXPECT_EQ(error_message_of(app.invoke("cmd", c.json)), c.error) << c.json;
}

TEST(CommandArgs, an_optional_number_of_a_bytes_payload_is_an_error_not_none)
{
    AppBuilder builder;
    builder.invoke_handler([](Invoke call) {
        CommandArgs args(call);
        // If the reader answered none here, the handler would resolve with null and the caller
        // would not learn that a raw payload cannot carry named arguments.
        auto limit = args.optional_unsigned_integer("limit");
        if (!limit)
            call.resolver.reject_message(limit.error());
        else
            call.resolver.resolve_json("null");
        return true;
    });
    TestApp app(std::move(builder), {});
    EXPECT_EQ(error_message_of(app.invoke_bytes("cmd", { 1 })),
        "command cmd needs the argument limit from a JSON object, but the payload is raw bytes");
}
