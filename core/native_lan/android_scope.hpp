#pragma once

// The Android hand-off scope: two kinds of operation may be pending with its party.

#include "core/native_lan/scope_retirement.hpp"

#include <memory>

namespace core::lan {

struct AndroidScope : ScopeHost {};

enum class AndroidPendingKind : std::size_t { discovery = 0, probe = 1 };

using AndroidScopeState = ScopeState<2>;

inline std::shared_ptr<AndroidScopeState> new_android_scope_state(AndroidScope const& scope)
{
    return std::make_shared<AndroidScopeState>(scope.party, scope.services);
}

// Once per scope; a second call only sets the closing flag again.
inline void retire_android_scope(AndroidScopeState& scope) { scope.retire(); }

} // namespace core::lan
