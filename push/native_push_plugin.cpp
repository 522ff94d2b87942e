#include "push/native_push_plugin.hpp"

#include "framework/command_args.hpp"

#include <asio/awaitable.hpp>

#include <array>
#include <charconv>
#include <optional>
#include <string_view>

namespace push {

namespace {

constexpr std::string_view unsupported_command = "Unsupported push command";
constexpr std::string_view unavailable_to_window = "Push is unavailable to this window";

std::string_view status_text(PushStatus status)
{
    static constexpr std::array<std::string_view, 5> names { "granted", "denied", "unsupported", "unavailable", "disabled" };
    return names[static_cast<std::size_t>(status)];
}

// The calling window and the push state, as the framework supplies them.
std::optional<std::string> take_window_and_state(framework::CommandArgs& args, framework::Invoke& call)
{
    auto window = args.window();
    if (!window) {
        call.resolver.reject_message(window.error());
        return std::nullopt;
    }
    if (auto state = args.state<PushState>("state"); !state) {
        call.resolver.reject_message(state.error());
        return std::nullopt;
    }
    return window->get().label();
}

bool push_window_check(framework::Invoke& call, std::string const& label)
{
    if (label == "main")
        return true;
    call.resolver.reject(framework::json_string(unavailable_to_window));
    return false;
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
    auto const digits = text.substr(std::min(text.size(), prefix.size()));
    auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (!text.starts_with(prefix) || digits.empty() || error != std::errc() || end != digits.data() + digits.size())
        return std::unexpected(framework::argument_errors::invalid_type(call.command, key, "invalid channel reference"));
    return id;
}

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

void get_token(framework::Invoke& call)
{
    framework::CommandArgs args(call);
    auto label = take_window_and_state(args, call);
    if (!label || !push_window_check(call, *label))
        return;
    call.resolver.resolve_json(to_json(PushReceipt { PushStatus::unsupported, std::nullopt }));
}

void status(framework::Invoke& call) { get_token(call); }

void set_enabled(framework::Invoke& call)
{
    framework::CommandArgs args(call);
    auto label = take_window_and_state(args, call);
    if (!label)
        return;
    if (auto enabled = args.boolean("enabled"); !enabled)
        return call.resolver.reject_message(enabled.error());
    if (!push_window_check(call, *label))
        return;
    call.resolver.resolve_json("null");
}

void subscribe(framework::Invoke& call)
{
    framework::CommandArgs args(call);
    auto label = take_window_and_state(args, call);
    if (!label)
        return;
    // The channel is taken and dropped: no push event ever reaches it here.
    if (auto channel = channel_of(args, call, "onEvent"); !channel)
        return call.resolver.reject_message(channel.error());
    if (!push_window_check(call, *label))
        return;
    call.resolver.resolve_json("null");
}

void unsubscribe(framework::Invoke& call)
{
    framework::CommandArgs args(call);
    auto label = take_window_and_state(args, call);
    if (!label)
        return;
    if (auto channel_id = signed_of(args, call, "channelId"); !channel_id)
        return call.resolver.reject_message(channel_id.error());
    if (!push_window_check(call, *label))
        return;
    call.resolver.resolve_json("null");
}

struct CommandEntry {
    std::string_view name;
    void (*run)(framework::Invoke&);
};

constexpr std::array<CommandEntry, 5> commands { {
    { "get_token", &get_token },
    { "status", &status },
    { "subscribe", &subscribe },
    { "unsubscribe", &unsubscribe },
    { "set_enabled", &set_enabled },
} };

asio::awaitable<void> run_task(void (*command)(framework::Invoke&), framework::Invoke call)
{
    command(call);
    co_return;
}

} // namespace

std::string to_json(PushReceipt const& receipt)
{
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

bool push_command_filter(framework::Invoke call)
{
    for (auto const& entry : commands)
        if (entry.name == call.command)
            return push_command_dispatch(std::move(call));
    call.resolver.reject_message(unsupported_command);
    return true;
}

bool push_command_dispatch(framework::Invoke call)
{
    for (auto const& entry : commands) {
        if (entry.name != call.command)
            continue;
        auto& runtime = call.app->runtime();
        auto resolver = call.resolver;
        runtime.spawn_command(std::move(resolver), run_task(entry.run, std::move(call)));
        return true;
    }
    return false;
}

framework::Plugin push_plugin()
{
    framework::Plugin plugin;
    plugin.name = "quillarium-push";
    plugin.setup = &push_plugin_setup;
    plugin.handler = &push_command_filter;
    return plugin;
}

} // namespace push
