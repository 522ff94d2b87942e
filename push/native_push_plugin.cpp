/*
 * Answers the push commands on a platform without a push service, so no token is issued and no
 * event is delivered. Setup puts PushState under management; a call then goes through
 * dispatch_every_call to its row in the command table or to the fallback. A command obtains the
 * window and state first, checks its arguments next, and last lets for_main_window choose between
 * the prepared answer and the refusal.
 */
#include "push/native_push_plugin.hpp"

#include "framework/command.hpp"
#include "framework/command_args.hpp"
#include "framework/window.hpp"

#include <array>
#include <charconv>
#include <optional>
#include <string_view>

namespace push {

namespace {

constexpr std::string_view unsupported_command = "Unsupported push command";
constexpr std::string_view unavailable_to_window = "Push is unavailable to this window";

// The enumerator's value is the index, so names must keep the declaration order of PushStatus:
// unsupported is 2 and gives names[2]. A new enumerator needs its name at the same position, or
// the index runs past the array.
std::string_view status_text(PushStatus status)
{
    static constexpr std::array<std::string_view, 5> names { "granted", "denied", "unsupported", "unavailable", "disabled" };
    return names[static_cast<std::size_t>(status)];
}

// The calling window, once the framework has supplied it and the push state.
std::expected<std::reference_wrapper<framework::Window const>, std::string> window_of(framework::CommandArgs& args)
{
    auto window = args.window();
    if (!window)
        return std::unexpected(window.error());
    if (auto state = args.state<PushState>("state"); !state)
        return std::unexpected(state.error());
    return *window;
}

// The command's answer when the caller is the main window, the refusal otherwise.
framework::Answer for_main_window(framework::Window const& window, framework::Answer answer)
{
    // The answer is already built when this check runs, so another window that sends a bad
    // argument gets the argument error, not this refusal.
    if (!window.is_main())
        return framework::error_message(unavailable_to_window);
    return answer;
}

// A callback channel arrives as the framework's channel reference: the JSON string
// "__CHANNEL__:<id>", the id a decimal unsigned 32-bit number.
std::expected<std::uint32_t, std::string> channel_of(framework::CommandArgs& args, framework::Invoke const& call,
    std::string_view key)
{
    auto value = args.value(key);
    if (!value)
        return std::unexpected(value.error());
    std::string_view text;
    if (auto error = value->get_string().get(text))
        return std::unexpected(framework::argument_errors::invalid_type(call.command, key, simdjson::error_message(error)));
    constexpr std::string_view prefix = "__CHANNEL__:";
    std::uint32_t id = 0;
    // substr throws when its start lies past the end, so the start is capped at the text's size; a
    // text shorter than the 12-character prefix leaves digits empty and is refused below.
    auto const digits = text.substr(std::min(text.size(), prefix.size()));
    auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // "__CHANNEL__:7" gives 7. from_chars stops at the first non-digit, so end must reach the end
    // of the text for "7x" to be refused; 4294967296 overflows 32 bits and sets error.
    if (!text.starts_with(prefix) || digits.empty() || error != std::errc() || end != digits.data() + digits.size())
        return std::unexpected(framework::argument_errors::invalid_type(call.command, key, "invalid channel reference"));
    return id;
}

// Takes a JSON integer that fits 64 signed bits, negative ones included; a string or a fraction
// such as 1.5 becomes an invalid-type error naming the key.
std::expected<std::int64_t, std::string> signed_of(framework::CommandArgs& args, framework::Invoke const& call,
    std::string_view key)
{
    auto value = args.value(key);
    if (!value)
        return std::unexpected(value.error());
    std::int64_t number = 0;
    if (auto error = value->get_int64().get(number))
        return std::unexpected(framework::argument_errors::invalid_type(call.command, key, simdjson::error_message(error)));
    return number;
}

framework::Answer get_token(framework::Invoke& call)
{
    framework::CommandArgs args(call);
    auto window = window_of(args);
    if (!window)
        return framework::error_message(window.error());
    return for_main_window(*window, framework::json_answer(to_json(PushReceipt { PushStatus::unsupported, std::nullopt })));
}

framework::Answer status(framework::Invoke& call) { return get_token(call); }

framework::Answer set_enabled(framework::Invoke& call)
{
    framework::CommandArgs args(call);
    auto window = window_of(args);
    if (!window)
        return framework::error_message(window.error());
    if (auto enabled = args.boolean("enabled"); !enabled)
        return framework::error_message(enabled.error());
    return for_main_window(*window, framework::json_answer("null"));
}

framework::Answer subscribe(framework::Invoke& call)
{
    framework::CommandArgs args(call);
    auto window = window_of(args);
    if (!window)
        return framework::error_message(window.error());
    // The channel is taken and dropped: no push event ever reaches it here.
    if (auto channel = channel_of(args, call, "onEvent"); !channel)
        return framework::error_message(channel.error());
    return for_main_window(*window, framework::json_answer("null"));
}

framework::Answer unsubscribe(framework::Invoke& call)
{
    framework::CommandArgs args(call);
    auto window = window_of(args);
    if (!window)
        return framework::error_message(window.error());
    // The id is checked for its type alone: subscribe records no channel, so there is nothing to
    // look it up in.
    if (auto channel_id = signed_of(args, call, "channelId"); !channel_id)
        return framework::error_message(channel_id.error());
    return for_main_window(*window, framework::json_answer("null"));
}

// Each command runs as a task on the framework's runtime.
constexpr std::array<framework::CommandRow, 5> commands { {
    { "get_token", &framework::on_runtime<&get_token> },
    { "status", &framework::on_runtime<&status> },
    { "subscribe", &framework::on_runtime<&subscribe> },
    { "unsubscribe", &framework::on_runtime<&unsubscribe> },
    { "set_enabled", &framework::on_runtime<&set_enabled> },
} };

framework::Answer unsupported(framework::Invoke&) { return framework::error_message(unsupported_command); }

} // namespace

std::string to_json(PushReceipt const& receipt)
{
    // A granted receipt with token abc becomes {"status":"granted","token":"abc"}. The status
    // names are plain words that need no escaping; the token's quotes come from json_string.
    std::string json = R"({"status":")" + std::string(status_text(receipt.status)) + '"';
    if (receipt.token)
        json += R"(,"token":)" + framework::json_string(*receipt.token);
    json += '}';
    return json;
}

std::expected<void, std::string> push_plugin_setup(framework::App& app)
{
    app.try_manage<PushState>();
    return {};
}

framework::Plugin push_plugin()
{
    framework::Plugin plugin;
    // Calls are keyed as plugin:quillarium-push|get_token, so this name must agree with the
    // permission manifest's.
    plugin.name = "quillarium-push";
    plugin.setup = &push_plugin_setup;
    plugin.handler = &framework::dispatch_every_call<commands, &unsupported>;
    return plugin;
}

} // namespace push
