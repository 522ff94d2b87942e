#pragma once

#include "core/native_lan/android_scope.hpp"
#include "core/native_lan/ios_scope.hpp"
#include "framework/poisonable_mutex.hpp"

#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace core {

struct DiscoveryIdentity {
    std::string operation_id;
    std::string generation;
};

// The scopes a discovery session hands its native work to.
struct LanScopeState {
    std::shared_ptr<AndroidScope> android;
    std::shared_ptr<IosScope> ios;
};

struct DiscoverySession {
    std::shared_ptr<DiscoveryIdentity const> identity;
    LanScopeState scopes;
};

struct LanBrokerState {
    std::deque<std::shared_ptr<DiscoveryIdentity const>> recent;
    std::optional<DiscoverySession> current;
};

// The LAN discovery broker, managed as a value holding its two shared scopes.
struct NativeLanBroker {
    std::shared_ptr<AndroidScope> android_scope = std::make_shared<AndroidScope>();
    std::shared_ptr<IosScope> ios_scope = std::make_shared<IosScope>();
    framework::PoisonableMutex<LanBrokerState> state;
};

} // namespace core
