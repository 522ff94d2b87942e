#pragma once

// Takes a LAN or scan command's arguments in their fixed order (the window, the
// managed state, then the texts by key) before any check runs, so that an argument
// error always comes before the window guard.

#include "framework/command_args.hpp"

#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace core {

template <class State, std::size_t N>
struct LanFamilyCall {
    std::reference_wrapper<framework::Window const> window;
    State* state;
    std::array<std::string, N> texts;
};

// The error is the framework's own argument text.
template <class State, std::size_t N>
std::expected<LanFamilyCall<State, N>, std::string> read_lan_family_call(
    framework::CommandArgs& args, std::string_view state_key, std::array<std::string_view, N> const& keys)
{
    auto window = args.window();
    if (!window)
        return std::unexpected(window.error());
    auto state = args.state<State>(state_key);
    if (!state)
        return std::unexpected(state.error());
    LanFamilyCall<State, N> read { *window, *state, {} };
    for (std::size_t i = 0; i < N; ++i) {
        auto text = args.string(keys[i]);
        if (!text)
            return std::unexpected(text.error());
        read.texts[i] = std::move(*text);
    }
    return read;
}

} // namespace core
