/*
 * Runs the two sign-in commands in a test app and checks how the answer depends on the app
 * identifier, the window label, the page address and the request. The fixture starts as the
 * teacher app, and tests that need another identifier replace the app before calling. A call that
 * passes the checks still ends in "unsupported", so that answer marks success for authorize. A
 * foreign page and a malformed request are refused by the framework, the other cases by the
 * commands themselves.
 */
#include "native/apple-sign-in-bridge/sign_in.hpp"

#include "framework/command_args.hpp"
#include "framework/testing/test_app.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace framework;
using namespace framework::testing;

namespace {

// The two commands run as the dispatcher runs them: the family's rows, walked by
// the framework.
AppBuilder sign_in_builder()
{
    AppBuilder builder;
    builder.invoke_handler([](Invoke call) { return dispatch(sign_in::sign_in_commands, std::move(call)); });
    return builder;
}

AppContext context_for(std::string identifier)
{
    AppContext context;
    context.config.identifier = std::move(identifier);
    return context;
}

// Both values are valid, and the state has the shortest accepted length, 32; the nonce must be
// exactly 64 characters. Tests that are not about the request use them so that it cannot be the
// cause of a refusal.
std::string const nonce(64, 'a');
std::string const state(32, 'S');

// The nested braces become JSON objects because each inner list is a pair that starts with a
// string. Building from an object cannot give a repeated or missing key, so the malformed bodies
// further down are written by hand.
std::string request(std::string const& n, std::string const& s)
{
    return nlohmann::json { { "request", { { "nonce", n }, { "state", s } } } }.dump();
}

// The defaults describe a caller that is allowed. As an aggregate it can be filled in part: {
// "other" } changes the window and keeps the app's own page.
struct Caller {
    std::string window = "main";
    std::string url = "quillarium://localhost/index.html";
};

class SignIn : public ::testing::Test {
protected:
    std::string call(std::string const& command, std::string json = "{}", Caller caller = {})
    {
        CallOptions options;
        options.window_label = caller.window;
        options.url = caller.url;
        return outcome_of(app->invoke(command, std::move(json), std::move(options)));
    }
    std::string capabilities(Caller caller = {}) { return call("native_apple_sign_in_capabilities", "{}", std::move(caller)); }
    std::string authorize(std::string json, Caller caller = {}) { return call("native_apple_sign_in_authorize", std::move(json), std::move(caller)); }

    // Held by pointer so that a test can swap in an app with another identifier. On such an
    // assignment the new app is built before the old one is destroyed, so both exist for a moment.
    std::unique_ptr<TestApp> app = std::make_unique<TestApp>(sign_in_builder(), context_for("com.murvo.quillarium.teacher"));
};

std::string const invalid_window = R"(error:"APPLE_SIGN_IN_INVALID_WINDOW")";
std::string const invalid_request = R"(error:"APPLE_SIGN_IN_INVALID_REQUEST")";
std::string const unsupported = R"(error:"APPLE_SIGN_IN_UNSUPPORTED")";

} // namespace

// The bundleId follows the identifier in the context: the second app differs only there, and only
// that part of the answer changes.
TEST_F(SignIn, capabilities_answer_unavailable_with_the_bundle_id)
{
    EXPECT_EQ(capabilities(),
        R"({"supported":false,"available":false,"reason":"unsupported","bundleId":"com.murvo.quillarium.teacher"})");
    app = std::make_unique<TestApp>(sign_in_builder(), context_for("com.murvo.quillarium.student"));
    EXPECT_EQ(capabilities(),
        R"({"supported":false,"available":false,"reason":"unsupported","bundleId":"com.murvo.quillarium.student"})");
}

// The caller is the allowed default and the request is valid, so the identifier alone causes the
// refusal. An empty identifier is refused in the same way.
TEST_F(SignIn, the_parent_and_school_editions_are_refused_as_an_invalid_window)
{
    for (auto const* identifier : { "com.murvo.quillarium.parent", "com.murvo.quillarium.school", "" }) {
        app = std::make_unique<TestApp>(sign_in_builder(), context_for(identifier));
        EXPECT_EQ(capabilities(), invalid_window) << identifier;
        EXPECT_EQ(authorize(request(nonce, state)), invalid_window) << identifier;
    }
}

TEST_F(SignIn, only_the_main_window_showing_the_apps_own_page_may_sign_in)
{
    // A page that is not the app's own never reaches the commands: the framework
    // refuses it first.
    enum class Outcome { allowed, invalid_window, foreign_page };
    // The page must match in scheme, host and port: a port, user information, another host or an
    // uppercase spelling each make it foreign, while a missing path does not. A wrong window label
    // on the right page gets past the framework and is refused by the command.
    struct Case {
        Caller caller;
        Outcome outcome;
    } const cases[] = {
        { { "main", "quillarium://localhost/index.html" }, Outcome::allowed },
        { { "main", "quillarium://localhost" }, Outcome::allowed },
        { { "other", "quillarium://localhost/index.html" }, Outcome::invalid_window },
        { { "Main", "quillarium://localhost/index.html" }, Outcome::invalid_window },
        { { "main", "QUILLARIUM://LOCALHOST/index.html" }, Outcome::foreign_page },
        { { "main", "http://quillarium.localhost/index.html" }, Outcome::foreign_page },
        { { "main", "https://quillarium.localhost/" }, Outcome::foreign_page },
        { { "main", "quillarium://localhost:8080/index.html" }, Outcome::foreign_page },
        { { "main", "http://quillarium.localhost:80/" }, Outcome::foreign_page },
        { { "main", "quillarium://user@localhost/" }, Outcome::foreign_page },
        { { "main", "http://user:pw@quillarium.localhost/" }, Outcome::foreign_page },
        { { "main", "http://localhost/" }, Outcome::foreign_page },
        { { "main", "quillarium://quillarium.localhost/" }, Outcome::foreign_page },
        { { "main", "quillarium://localhost.evil/" }, Outcome::foreign_page },
        { { "main", "https://quillarium.murvo.cn/" }, Outcome::foreign_page },
        { { "main", "ftp://quillarium.localhost/" }, Outcome::foreign_page },
        { { "main", "file:///index.html" }, Outcome::foreign_page },
        { { "main", "about:blank" }, Outcome::foreign_page },
        { { "main", "" }, Outcome::foreign_page },
        { { "main", "not a url" }, Outcome::foreign_page },
    };
    // The framework's refusal names the command, so the expected text depends on it; the window
    // refusal is the same for both. Outcome is a scoped enum, so the bare invalid_window here is
    // still the string defined above.
    auto const refused = [](Outcome outcome, std::string const& command) {
        return outcome == Outcome::invalid_window ? invalid_window
                                                  : "error:" + json_string("Command " + command + " not allowed by ACL");
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.caller.window + " " + c.caller.url);
        // The start of the answer is enough here, since the full text is checked in the
        // capabilities test.
        if (c.outcome == Outcome::allowed)
            EXPECT_TRUE(capabilities(c.caller).starts_with(R"({"supported":false)"));
        else
            EXPECT_EQ(capabilities(c.caller), refused(c.outcome, "native_apple_sign_in_capabilities"));
        EXPECT_EQ(authorize(request(nonce, state), c.caller),
            c.outcome == Outcome::allowed ? unsupported : refused(c.outcome, "native_apple_sign_in_authorize"));
    }
}

// A nonce is 64 lowercase hex digits, and a state is 32 to 128 characters from letters, digits,
// "-" and "_". Refused values miss by little: 63 or 65 characters, a "g" in the last place, 31 or
// 129 characters.
TEST_F(SignIn, authorize_checks_the_nonce_and_the_state)
{
    // The members share their names with the two strings defined above, but the initialisers in
    // the table lie outside the struct and so use those strings.
    struct Case {
        std::string nonce;
        std::string state;
        bool valid;
    } const cases[] = {
        { nonce, state, true },
        { "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", std::string(128, '-'), true },
        { nonce, "aZ09-_" + std::string(26, 'x'), true },
        { std::string(63, 'a'), state, false },
        { std::string(65, 'a'), state, false },
        { std::string(64, 'A'), state, false },
        { std::string(63, 'a') + "g", state, false },
        { nonce, std::string(31, 's'), false },
        { nonce, std::string(129, 's'), false },
        { nonce, std::string(31, 's') + ".", false },
        { nonce, std::string(31, 's') + "\xc3\xa9", false },
        { "", "", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(authorize(request(c.nonce, c.state)), c.valid ? unsupported : invalid_request) << c.nonce << " " << c.state;
}

// The calls come from the window "other", which would be refused by itself, so getting the
// argument error proves the order. The one-letter values would also fail the nonce and state
// rules, yet the shape of the object is reported first.
TEST_F(SignIn, a_missing_or_malformed_request_is_the_frameworks_argument_error_before_the_window_check)
{
    std::string const command = "native_apple_sign_in_authorize";
    auto const invalid = [&](std::string const& message) {
        return "error:" + json_string(argument_errors::invalid_type(command, "request", message));
    };
    struct Case {
        std::string body;
        std::string expected;
    } const cases[] = {
        { "{}", "error:" + json_string(argument_errors::missing_key(command, "request")) },
        { R"({"request":"x"})", invalid("expected an object with the keys nonce and state") },
        { R"({"request":{"nonce":"a"}})", invalid("missing key state") },
        { R"({"request":{"nonce":"a","state":"b","extra":1}})", invalid("unknown key extra") },
        { R"({"request":{"nonce":"a","state":"b","state":"c"}})", invalid("duplicate key state") },
        { R"({"request":{"nonce":1,"state":"b"}})", invalid("nonce is not a string") },
    };
    for (auto const& c : cases)
        EXPECT_EQ(authorize(c.body, { "other" }), c.expected) << c.body;
}
