#pragma once

// What a LAN or scan party would create, installed by tests: a discovery session, a
// scan session with its result, and a pending scope operation whose result the test
// delivers. Linked by tests only; no command reaches it.

#include "core/handoff/testing/scripted_host.hpp"
#include "core/native_lan/native_lan.hpp"
#include "core/native_lan/scan_bridge.hpp"

#include <asio/any_io_executor.hpp>

#include <optional>

namespace core::lan::testing {

// A party whose stops are the toolkit's scripted host: each stop is recorded with
// its handle and answers the operation's result when the test releases it.
class ScriptedScopeParty final : public ScopeParty {
public:
    using Host = handoff::testing::ScriptedHost<std::uint64_t, ScopeDelivery>;

    std::shared_ptr<Host> const host = Host::create();

protected:
    asio::awaitable<ScopeDelivery> stop_impl(std::uint64_t handle) const override { return host->factory(handle)(); }
};

// Makes a discovery session with scope states of the broker's scopes its current one.
std::shared_ptr<DiscoverySession> install_discovery_session(
    NativeLanBroker& broker, std::string operation_id, std::string generation);

struct ScanSessionSetup {
    std::string operation_id;
    std::string generation;
    mobile_wait::Deadline session_deadline;
    mobile_wait::Deadline broker_deadline;
    mobile_wait::LivenessCallback liveness = mobile_wait::LivenessCallback::always_true();
    ScanPhase phase = ScanPhase::newScan;
    std::optional<ScanResult> result;
    std::shared_ptr<DiscoverySession> discovery;
    std::optional<framework::oneshot::Sender<ScopeDelivery>> pending;
};

// Makes the scan session the broker's current one; the discovery session's scopes
// carry its job.
std::shared_ptr<ScanSession> install_scan_session(NativeScanBroker& broker, ScanSessionSetup setup);

// Puts an operation of `kind` pending on the scope; false when the scope refuses it.
// Its retirement must come before the runtime that `executor` belongs to ends.
template <std::size_t Kinds>
bool add_pending_scope_operation(ScopeState<Kinds>& scope, std::size_t kind, ScopeReceiptKey expected,
    std::uint64_t handle, asio::any_io_executor executor, std::optional<mobile_wait::DrainCallback<ScopeDelivery>> drain = std::nullopt)
{
    return scope.set_pending(kind, PendingScopeOperation { std::move(expected), handle, std::move(executor), std::move(drain) });
}

} // namespace core::lan::testing
