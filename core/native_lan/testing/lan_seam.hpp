#pragma once

// What a LAN or scan party would create, installed by tests: a discovery session, a
// scan session with its result, and a pending scope operation whose result the test
// delivers. Linked by tests only; no command reaches it.

#include "core/native_lan/native_lan.hpp"
#include "core/native_lan/scan_bridge.hpp"

#include <asio/any_io_executor.hpp>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

namespace core::testing {

// A party that records each stop it is asked for.
class ScriptedScopeParty final : public ScopeParty {
public:
    std::vector<std::uint64_t> stops() const;
    // Waits until `count` stops have come in; false when they do not within the limit.
    bool wait_for_stops(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

protected:
    void stop_impl(std::uint64_t handle) const override;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    mutable std::vector<std::uint64_t> m_stops;
};

// Makes a discovery session with scope states of the broker's scopes its current one.
std::shared_ptr<DiscoverySession> install_discovery_session(
    NativeLanBroker& broker, std::string operation_id, std::string generation);

struct ScanSessionSetup {
    std::string operation_id;
    std::string generation;
    Deadline session_deadline;
    Deadline broker_deadline;
    LivenessCallback liveness = LivenessCallback::always_true();
    ScanPhase phase = ScanPhase::New;
    std::optional<ScanResult> result;
    std::shared_ptr<DiscoverySession> discovery;
};

// Makes the scan session the broker's current one; the discovery session's scopes
// carry its job.
std::shared_ptr<ScanSession> install_scan_session(NativeScanBroker& broker, ScanSessionSetup setup);

// The party's side of a pending operation: the test sends its result object here.
using ScopeResultSender = framework::oneshot::Sender<std::string>;

// Puts an operation of `kind` pending on the scope; none when the scope refuses it.
template <std::size_t Kinds>
std::optional<ScopeResultSender> add_pending_scope_operation(ScopeState<Kinds>& scope, std::size_t kind,
    ScopeReceiptKey expected, std::uint64_t handle, asio::any_io_executor executor,
    std::optional<DrainCallback<ScopeDelivery>> drain = std::nullopt)
{
    auto [sender, receiver] = framework::oneshot::channel<std::string>();
    PendingScopeOperation operation { std::move(expected), handle, std::move(executor), std::move(receiver), std::move(drain) };
    if (!scope.set_pending(kind, std::move(operation)))
        return std::nullopt;
    return std::move(sender);
}

} // namespace core::testing
