#pragma once

// The one call reader of every family's command bodies. A call is read in a fixed
// order: the calling window, the managed state, each text by key, then whatever
// else the command takes; only then does the family's window guard run, so that an
// argument error always comes before the guard's refusal.

#include "framework/command.hpp"
#include "framework/command_args.hpp"
#include "framework/window.hpp"

#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace core::broker_kit {

template <class State, std::size_t N = 0>
struct Call {
    std::reference_wrapper<framework::Window const> window;
    State* state;
    std::array<std::string, N> texts;
};

// What a command reads after its texts; fails with the framework's argument text.
struct NothingFurther {
    std::expected<void, std::string> operator()(framework::CommandArgs&) const { return {}; }
};

// The window, the managed state named `state_key`, the texts, then `further`; the
// error is the framework's own argument text.
template <class State, std::size_t N = 0, class Further = NothingFurther>
std::expected<Call<State, N>, std::string> read_call(framework::CommandArgs& args, std::string_view state_key,
    std::array<std::string_view, N> const& keys = {}, Further&& further = {})
{
    auto window = args.window();
    if (!window)
        return std::unexpected(window.error());
    auto state = args.template state<State>(state_key);
    if (!state)
        return std::unexpected(state.error());
    Call<State, N> read { *window, *state, {} };
    for (std::size_t i = 0; i < N; ++i) {
        auto text = args.string(keys[i]);
        if (!text)
            return std::unexpected(text.error());
        read.texts[i] = std::move(*text);
    }
    if (auto more = std::forward<Further>(further)(args); !more)
        return std::unexpected(more.error());
    return read;
}

// A family's window guard as the reader runs it: `check(window)` passes or gives the
// family's refusal, and `refuse` turns that refusal into the family's answer.
template <class Check, class Refuse>
auto window_guard(Check check, Refuse refuse)
{
    return [check, refuse](framework::Window const& window) -> std::expected<void, framework::Answer> {
        if (auto passed = check(window); !passed)
            return std::unexpected(refuse(passed.error()));
        return {};
    };
}

// `read_call`, then the family's guard (a `window_guard`); an argument error is the
// framework's message.
template <class State, std::size_t N = 0, class Guard, class Further = NothingFurther>
std::expected<Call<State, N>, framework::Answer> read_guarded_call(framework::CommandArgs& args,
    std::string_view state_key, std::array<std::string_view, N> const& keys, Guard const& guard, Further&& further = {})
{
    auto read = read_call<State, N>(args, state_key, keys, std::forward<Further>(further));
    if (!read)
        return std::unexpected(framework::error_message(read.error()));
    if (auto passed = guard(read->window.get()); !passed)
        return std::unexpected(std::move(passed.error()));
    return std::move(*read);
}

// A call that takes only the window (a capabilities record), then the guard.
template <class Guard>
std::expected<std::reference_wrapper<framework::Window const>, framework::Answer> read_guarded_window(
    framework::CommandArgs& args, Guard const& guard)
{
    auto window = args.window();
    if (!window)
        return std::unexpected(framework::error_message(window.error()));
    if (auto passed = guard(window->get()); !passed)
        return std::unexpected(std::move(passed.error()));
    return *window;
}

} // namespace core::broker_kit
