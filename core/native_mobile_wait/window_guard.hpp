#pragma once

// The main-window guard: only the window labelled "main" may drive a native
// operation. The guard answers nothing on success and the family's own refusal value
// otherwise; each family passes its value (a message, an id refusal, an error record)
// from its own folder, so this header includes no family.

#include "framework/window.hpp"

#include <expected>
#include <type_traits>

namespace core::mobile_wait {

// The one guard. `refusal` is the family's value; a family whose refusal type differs
// from what it passes (a message kept as text) names the type, and the value is
// converted only when the guard refuses.
template <class Refusal, class Value>
using RefusalOf = std::conditional_t<std::is_void_v<Refusal>, Value, Refusal>;

template <class Refusal = void, class Value>
std::expected<void, RefusalOf<Refusal, Value>> check_main_window(framework::Window const& window, Value const& refusal)
{
    if (!window.is_main())
        return std::unexpected(RefusalOf<Refusal, Value>(refusal));
    return {};
}

template <class Refusal = void, class Value>
std::expected<void, RefusalOf<Refusal, Value>> check_foreground_window(framework::Window const& window, Value const& refusal)
{
    if (!window.is_foreground())
        return std::unexpected(RefusalOf<Refusal, Value>(refusal));
    return {};
}

} // namespace core::mobile_wait
