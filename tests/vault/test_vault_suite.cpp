// The vault's behaviour through the framework, against whichever store the
// executable was built with.
#include "vault_fixture.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

using namespace vault_tests;

// The keyring executable runs this suite under names of its own, so that ctest
// lists every test once.
#ifndef VAULT_SUITE
#define VAULT_SUITE VaultSuite
// GoogleTest does not allow TEST and TEST_F under one suite name, so the tests that build their
// own app need names apart from the fixture's.
#define VAULT_PUT_ARGUMENTS VaultPutArguments
#define VAULT_UNSUPPORTED VaultUnsupported
#endif

namespace {

// Whole answers as outcome_of writes them. Comparing the full text also catches an added or
// renamed field.
std::string const absent = R"(error:{"code":"absent"})";
std::string const denied = R"(error:{"code":"denied"})";
std::string const corrupt = R"(error:{"code":"corrupt"})";
std::string const write_failed = R"(error:{"code":"write_failed"})";
std::string const unsupported = R"(error:{"code":"unsupported"})";
std::string const put_ok = R"({"ok":true})";

// Each test gets a fresh app, but the store behind it may be a real one that keeps its records
// from one test to the next.
class VAULT_SUITE : public ::testing::Test {
protected:
    // Goes straight to the store and not through vault_delete, so it also cleans up after the test
    // that poisons the vault's mutex. The result is ignored because many tests leave no record
    // behind.
    void TearDown() override { (void)app.store()->remove(teacher_target, platform::CredentialType::generic, 0); }

    std::string status() { return outcome_of(app.call("vault_status")); }
    std::string get() { return outcome_of(app.call("vault_get")); }
    std::string put(std::string_view token, std::string_view user_id = "u-1", std::string_view school_id = "s-1")
    {
        return outcome_of(app.call("vault_put", put_body(token, user_id, school_id)));
    }

    VaultApp app { make_test_store() };
};

// The ordered variant keeps the keys as they stand in the text. The plain json type sorts them,
// which would make the check of the answer's key order meaningless.
nlohmann::ordered_json parsed(std::string const& text) { return nlohmann::ordered_json::parse(text); }

} // namespace

TEST_F(VAULT_SUITE, status_follows_a_put_and_a_delete_and_delete_reports_whether_a_record_existed)
{
    EXPECT_EQ(status(), R"({"state":"absent","backend":"wincred"})");
    EXPECT_EQ(get(), absent);
    EXPECT_EQ(put("tok-1.A_b"), put_ok);
    EXPECT_EQ(status(), R"({"state":"present","backend":"wincred"})");
    EXPECT_EQ(outcome_of(app.call("vault_delete")), R"({"ok":true,"existed":true})");
    // Deleting a missing record succeeds, so a caller may repeat a delete. Only `existed` tells
    // the two cases apart.
    EXPECT_EQ(outcome_of(app.call("vault_delete")), R"({"ok":true,"existed":false})");
    EXPECT_EQ(status(), R"({"state":"absent","backend":"wincred"})");
}

TEST_F(VAULT_SUITE, get_answers_the_stored_values_in_order_and_a_second_put_replaces_the_first)
{
    // Taken before the first put, as the lower bound for its saved_at.
    auto const before = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_EQ(put("first", "user-1", "school-1"), put_ok);
    auto first = parsed(get());
    // The record is stamped by the wall clock in milliseconds; the second put must
    // fall in a later one for the order to show.
    auto const first_saved = first["saved_at"].get<std::int64_t>();
    // With a first saved_at of 1000 the loop runs while the clock reads 1000 or less and ends at
    // 1001, so the second stamp is greater and not just equal.
    while (std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count()
        <= first_saved)
        std::this_thread::yield();
    ASSERT_EQ(put("second", "user-2", "school-2"), put_ok);
    auto second = parsed(get());

    EXPECT_GE(first["saved_at"].get<std::int64_t>(), before);
    std::vector<std::string> keys;
    for (auto const& [key, value] : second.items())
        keys.push_back(key);
    // The order is part of the expected answer. The record's v is not among the keys, since get
    // leaves it out.
    EXPECT_EQ(keys, (std::vector<std::string> { "token", "user_id", "school_id", "saved_at" }));
    EXPECT_EQ(second["token"], "second");
    EXPECT_EQ(second["user_id"], "user-2");
    EXPECT_EQ(second["school_id"], "school-2");
    EXPECT_GT(second["saved_at"].get<std::uint64_t>(), first["saved_at"].get<std::uint64_t>());
}

TEST_F(VAULT_SUITE, the_stored_credential_is_the_compact_record_under_the_target_name_with_the_role_as_user_name)
{
    // The quote and the backslash in the user id show that values are escaped in the stored text
    // and come back unescaped from get.
    ASSERT_EQ(put("tok", "u\"q\\", "s"), put_ok);
    auto read = app.store()->read(teacher_target, platform::CredentialType::generic, 0);
    ASSERT_TRUE(read.has_value());
    // Copied by its explicit size, as the blob carries no terminator to rely on. The text and the
    // user name must both be taken before the credential is freed below.
    std::string const text(reinterpret_cast<char const*>((*read)->credential_blob), (*read)->credential_blob_size);
    EXPECT_EQ(std::u16string((*read)->user_name), u"teacher");
    app.store()->free(*read);

    // Stops at saved_at because its value depends on the clock.
    EXPECT_TRUE(text.starts_with(R"({"v":1,"token":"tok","user_id":"u\"q\\","school_id":"s","saved_at":)")) << text;
    // None of the values put here contains a space, so one found in the text would come from
    // formatting and would use up part of the blob limit.
    EXPECT_EQ(text.find(' '), std::string::npos);
    EXPECT_EQ(parsed(get())["user_id"], "u\"q\\");
}

TEST_F(VAULT_SUITE, a_window_other_than_main_is_denied_before_anything_else_is_checked)
{
    ASSERT_EQ(put("tok"), put_ok);
    for (auto const* command : { "vault_status", "vault_get", "vault_delete" })
        EXPECT_EQ(outcome_of(app.call(command, R"({"x":1})", "other")), denied) << command;
    // A put with a broken body answers "write_failed" from the main window, so "denied" here shows
    // that the window is checked first. "Main" shows that the label's case counts.
    EXPECT_EQ(outcome_of(app.call("vault_put", "not json", "Main")), denied);
    // The record is still there, so the refused delete above did not reach it.
    EXPECT_EQ(status(), R"({"state":"present","backend":"wincred"})");
}

TEST_F(VAULT_SUITE, commands_without_arguments_accept_only_null_an_empty_object_or_an_empty_array)
{
    // Whitespace is allowed around and inside the value, but there must be exactly one complete
    // value: an empty body and two objects in a row are both refused.
    struct Case {
        char const* body;
        bool accepted;
    } const cases[] = {
        { "null", true }, { "{}", true }, { "[]", true }, { " { } ", true },
        { R"({"x":1})", false }, { "[1]", false }, { "true", false }, { "0", false },
        { R"("")", false }, { "", false }, { "{} {}", false }, { "{", false },
    };
    for (auto const& c : cases) {
        for (auto const* command : { "vault_status", "vault_get", "vault_delete" }) {
            auto const answer = outcome_of(app.call(command, c.body));
            // Accepted bodies are only checked for not being denied, because the three commands
            // answer differently when there is no record.
            if (c.accepted)
                EXPECT_NE(answer, denied) << command << " " << c.body;
            else
                EXPECT_EQ(answer, denied) << command << " " << c.body;
        }
    }
    // The bytes spell an empty object, but a raw byte payload is refused whatever it holds.
    EXPECT_EQ(outcome_of(app.call_bytes("vault_status", { '{', '}' })), denied);
}

TEST(VAULT_PUT_ARGUMENTS, put_refuses_argument_bodies_that_break_the_reader_with_write_failed)
{
    // Without a role the put answers "unsupported" for every body its reader
    // accepts, which tells the argument check apart from the store's size limit.
    VaultApp app(make_test_store(), "com.murvo.quillarium.unknown");
    // 8192 characters is the longest token the reader takes, far more than fits in a 2560-byte
    // record. With a role, this put would be refused for its size with the same "write_failed" as
    // a bad argument.
    std::string const max_token(8192, 'a');
    // The object form needs each of the three keys exactly once, in any order; the array form
    // needs exactly three strings. An extra, missing or repeated key is refused, and so is a token
    // with a space, '+', '/' or a non-ASCII letter.
    struct Case {
        std::string body;
        bool accepted;
    } const cases[] = {
        { put_body(max_token, "u", "s"), true },
        { R"(["tok","u","s"])", true },
        { R"( {"school_id":"s","user_id":"u","token":"a"} )", true },
        { put_body(std::string(8193, 'a'), "u", "s"), false },
        { put_body("", "u", "s"), false },
        { put_body("to k", "u", "s"), false },
        { put_body("to+k", "u", "s"), false },
        { put_body("to/k", "u", "s"), false },
        { put_body("t\u00f6k", "u", "s"), false },
        { R"({"token":"a","user_id":"u","school_id":"s","x":1})", false },
        { R"({"token":"a","user_id":"u"})", false },
        { R"({"token":"a","token":"b","user_id":"u","school_id":"s"})", false },
        { R"({"token":"a","user_id":"u","school_id":"s","school_id":"s"})", false },
        { R"({"token":"a","user_id":1,"school_id":"s"})", false },
        { R"({"token":["a"],"user_id":"u","school_id":"s"})", false },
        { R"(["tok","u"])", false },
        { R"(["tok","u","s","x"])", false },
        { R"(["tok","u",3])", false },
        { R"("tok")", false },
        { "null", false },
        { R"({"token":"a","user_id":"u","school_id":"s"} x)", false },
        { R"({"token":"a","user_id":"u","school_id":"s")", false },
    };
    // The body is cut to 80 characters in the message, as two of the cases are over 8000 long.
    for (auto const& c : cases)
        EXPECT_EQ(outcome_of(app.call("vault_put", c.body)), c.accepted ? unsupported : write_failed) << c.body.substr(0, 80);
    // A raw byte payload gets "write_failed" from put, where the commands without arguments answer
    // "denied".
    EXPECT_EQ(outcome_of(app.call_bytes("vault_put", { '[', ']' })), write_failed);
}

TEST_F(VAULT_SUITE, put_takes_the_array_form_of_its_arguments)
{
    // The array gives the token first, then the user id and the school id.
    EXPECT_EQ(outcome_of(app.call("vault_put", R"(["tok-a","u","s"])")), put_ok);
    EXPECT_EQ(parsed(get())["token"], "tok-a");
}

TEST_F(VAULT_SUITE, user_and_school_ids_follow_the_text_rule)
{
    // The character takes three bytes in UTF-8, so this id is 384 bytes long and still passes,
    // while 129 letters x are refused. The limit of 128 counts characters, not bytes.
    std::string chinese_128;
    for (int i = 0; i < 128; ++i)
        chinese_128 += "汉";
    // Control characters are refused in both ranges: tab and 0x7f, but also U+0085 and U+009F.
    // U+00A0, the first one after the second range, passes. The 0x7f literal is split in two
    // because the b after it would otherwise be read as part of the hex escape.
    struct Case {
        std::string id;
        bool passes;
    } const cases[] = {
        { chinese_128, true },
        { chinese_128 + "汉", false },
        { std::string(128, 'x'), true },
        { std::string(129, 'x'), false },
        { "", false },
        { "a\tb", false },
        { "a\x7f" "b", false },
        { "a\u0085b", false },
        { "a\u009fb", false },
        { "a\u00a0b", true },
        { "quote\" and \\ backslash", true },
        { "emoji \U0001F600", true },
    };
    for (auto const& c : cases) {
        auto const expected = c.passes ? put_ok : write_failed;
        EXPECT_EQ(put("tok", c.id, "school"), expected) << c.id;
        EXPECT_EQ(put("tok", "user", c.id), expected) << c.id;
        if (c.passes) {
            // The put just before this used the id as the school id, so that is the field to
            // compare.
            auto answer = parsed(get());
            EXPECT_EQ(answer["school_id"], c.id);
        }
    }
}

TEST_F(VAULT_SUITE, a_record_longer_than_the_store_accepts_is_refused_and_the_earlier_record_stays)
{
    ASSERT_EQ(put("earlier", "user", "school"), put_ok);
    std::string const skeleton = R"({"v":1,"token":"","user_id":"u","school_id":"s","saved_at":)";
    // saved_at has 13 digits for the next centuries.
    std::size_t const fixed = skeleton.size() + 13 + 1;
    // 2488 characters are well under the 8192 the argument reader takes, so this refusal comes
    // from the size of the whole record.
    EXPECT_EQ(put(std::string(2560 - fixed + 1, 't'), "u", "s"), write_failed);
    EXPECT_EQ(parsed(get())["token"], "earlier");

    EXPECT_EQ(put(std::string(2560 - fixed, 't'), "u", "s"), put_ok);
    EXPECT_EQ(parsed(get())["token"].get<std::string>().size(), 2560 - fixed);
}

TEST_F(VAULT_SUITE, an_unusable_stored_record_is_deleted_and_answered_as_corrupt)
{
    // The valid end of a record, so that most cases differ from a good one only in the part before
    // it. The extra key case cuts off the closing brace to add its own key.
    std::string const good_tail = R"("user_id":"u","school_id":"s","saved_at":1})";
    struct Case {
        char const* name;
        std::string bytes;
    } const cases[] = {
        { "not JSON", "not json" },
        { "truncated", R"({"v":1,"token":"t",)" },
        { "extra key", R"({"v":1,"token":"t",)" + good_tail.substr(0, good_tail.size() - 1) + R"(,"x":1})" },
        { "v of 2", R"({"v":2,"token":"t",)" + good_tail },
        { "v of 256", R"({"v":256,"token":"t",)" + good_tail },
        { "v as text", R"({"v":"1","token":"t",)" + good_tail },
        { "v as float", R"({"v":1.0,"token":"t",)" + good_tail },
        { "token with slash", R"({"v":1,"token":"a/b",)" + good_tail },
        { "duplicated key", R"({"v":1,"v":1,"token":"t",)" + good_tail },
        { "missing key", R"({"v":1,"token":"t","user_id":"u","saved_at":1})" },
        { "negative saved_at", R"({"v":1,"token":"t","user_id":"u","school_id":"s","saved_at":-1})" },
        { "id with a tab", R"({"v":1,"token":"t","user_id":"u\t","school_id":"s","saved_at":1})" },
        { "empty id", R"({"v":1,"token":"t","user_id":"","school_id":"s","saved_at":1})" },
        { "trailing text", R"({"v":1,"token":"t",)" + good_tail + "x" },
        { "array of four", R"([1,"t","u","s"])" },
        { "a number", "1" },
        { "invalid UTF-8", "{\"v\":1,\"token\":\"t\",\"user_id\":\"\xff\",\"school_id\":\"s\",\"saved_at\":1}" },
    };
    for (auto const& c : cases) {
        // Planting goes around the checks of put, which would refuse to store most of these.
        app.plant(c.bytes);
        EXPECT_EQ(get(), corrupt) << c.name;
        // The second get answers "absent" because the first one deleted the record, which also
        // leaves the store empty for the next case.
        EXPECT_EQ(get(), absent) << c.name;
    }
}

TEST_F(VAULT_SUITE, status_does_not_look_inside_the_stored_bytes)
{
    app.plant("not json");
    // Any bytes at all count as present here; only get parses them. A caller can therefore see
    // "present" and still get "corrupt".
    EXPECT_EQ(status(), R"({"state":"present","backend":"wincred"})");
    EXPECT_EQ(get(), corrupt);
}

TEST_F(VAULT_SUITE, a_stored_record_in_array_form_or_with_whitespace_around_it_is_read)
{
    // The array form holds the fields in the order v, token, user_id, school_id, saved_at.
    app.plant(R"(  [1, "t-1", "u", "s", 42]  )");
    EXPECT_EQ(get(), R"({"token":"t-1","user_id":"u","school_id":"s","saved_at":42})");
    // This saved_at is the largest unsigned 64-bit value. It comes back digit for digit only if it
    // never passes through a signed integer or a double. The escaped character comes back as plain
    // UTF-8.
    app.plant("\n{\"v\":1,\"token\":\"t\",\"user_id\":\"\\u6c49\",\"school_id\":\"s\",\"saved_at\":18446744073709551615}\n");
    EXPECT_EQ(get(), R"({"token":"t","user_id":"汉","school_id":"s","saved_at":18446744073709551615})");
}

TEST_F(VAULT_SUITE, an_empty_credential_is_deleted_and_answered_as_corrupt)
{
    app.plant("");
    // Unlike other unusable bytes, an empty blob is noticed by status as well, which deletes it.
    // The next status therefore finds nothing.
    EXPECT_EQ(status(), corrupt);
    EXPECT_EQ(status(), R"({"state":"absent","backend":"wincred"})");
    app.plant("");
    EXPECT_EQ(get(), corrupt);
    EXPECT_EQ(get(), absent);
}

TEST_F(VAULT_SUITE, a_poisoned_mutex_answers_write_failed_to_every_command)
{
    // Puts the vault in the state left by a store call that threw. From then on even status
    // answers with an error and not with a state.
    app.state().slots().poison();
    for (auto const* command : { "vault_status", "vault_get", "vault_delete" })
        EXPECT_EQ(outcome_of(app.call(command)), write_failed) << command;
    EXPECT_EQ(put("tok"), write_failed);
}

TEST_F(VAULT_SUITE, another_command_name_is_left_to_the_framework)
{
    // The framework's own error is a plain string, while the vault's errors are objects with a
    // code.
    EXPECT_EQ(outcome_of(app.call("vault_other")), R"(error:"command plugin:vault|vault_other not found")");
}

TEST(VAULT_UNSUPPORTED, an_identifier_without_a_role_makes_the_commands_unsupported_after_their_argument_checks)
{
    VaultApp app(make_test_store(), "com.murvo.quillarium.unknown");
    // For status, a missing role is a state like any other; for the other three commands it is an
    // error.
    EXPECT_EQ(outcome_of(app.call("vault_status")), R"({"state":"unsupported","backend":"none"})");
    EXPECT_EQ(outcome_of(app.call("vault_get")), unsupported);
    EXPECT_EQ(outcome_of(app.call("vault_delete")), unsupported);
    EXPECT_EQ(outcome_of(app.call("vault_put", put_body("tok", "u", "s"))), unsupported);
    // The ids are checked only after the unsupported test, the body before it.
    EXPECT_EQ(outcome_of(app.call("vault_put", put_body("tok", "", "\t"))), unsupported);
    // The token's characters belong to the body check, so a bad token is reported even without a
    // role, while the bad ids above are not.
    EXPECT_EQ(outcome_of(app.call("vault_put", put_body("to k", "u", "s"))), write_failed);
    EXPECT_EQ(outcome_of(app.call("vault_get", R"({"x":1})")), denied);
}

TEST(VAULT_UNSUPPORTED, every_row_of_the_role_table_has_a_record_of_its_own)
{
    EXPECT_EQ(vault::role_for("com.murvo.quillarium.teacher"), "teacher");
    EXPECT_EQ(vault::role_for("com.murvo.quillarium.student"), "student");
    EXPECT_EQ(vault::role_for("com.murvo.quillarium.parent"), "parent");
    // The role is not simply the last part of the identifier: this one ends in "school" but has
    // the role "admin".
    EXPECT_EQ(vault::role_for("com.murvo.quillarium.school"), "admin");
    // The identifier has to match exactly; a trailing space or another case gives no role.
    EXPECT_EQ(vault::role_for("com.murvo.quillarium.teacher "), std::nullopt);
    EXPECT_EQ(vault::role_for("COM.murvo.quillarium.teacher"), std::nullopt);

    VaultApp app(make_test_store(), "com.murvo.quillarium.school");
    ASSERT_EQ(outcome_of(app.call("vault_put", put_body("tok", "u", "s"))), put_ok);
    // The target is spelled out here, so the read fails if the put used the wrong role or the
    // identifier's own ending in the name.
    auto read = app.store()->read(u"com.murvo.quillarium.school|prod|admin", platform::CredentialType::generic, 0);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(std::u16string((*read)->user_name), u"admin");
    app.store()->free(*read);
    // Also the cleanup: this test has no fixture to remove its record from a store that may
    // outlive it.
    EXPECT_EQ(outcome_of(app.call("vault_delete")), R"({"ok":true,"existed":true})");
}
