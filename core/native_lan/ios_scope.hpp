#pragma once

// The iOS hand-off scope: one operation may be pending with its party, whose results
// take the same form as the Android party's.

#include "core/native_lan/scope_retirement.hpp"

#include <memory>

namespace core::lan {

struct IosScope : ScopeHost {};

using IosScopeState = ScopeState<1>;

inline std::shared_ptr<IosScopeState> new_ios_scope_state(IosScope const& scope)
{
    return std::make_shared<IosScopeState>(scope.party, scope.services);
}

inline void retire_ios_scope(IosScopeState& scope) { scope.retire(); }

} // namespace core::lan
