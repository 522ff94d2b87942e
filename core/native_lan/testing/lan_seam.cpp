/*
 * Builds discovery and scan sessions and swaps each in as its broker's current one, or returns
 * null when the broker's state cannot be locked. A scan session is linked to the scopes of the
 * discovery session in its setup, so install that one first.
 */
#include "core/native_lan/testing/lan_seam.hpp"

namespace core::lan::testing {

std::shared_ptr<DiscoverySession> install_discovery_session(
    NativeLanBroker& broker, std::string operation_id, std::string generation)
{
    auto session = std::make_shared<DiscoverySession>(std::move(operation_id), std::move(generation));
    session->scopes().android = new_android_scope_state(*broker.android_scope);
    session->scopes().ios = new_ios_scope_state(*broker.ios_scope);
    // Declared outside the locked block so that, if this is the last reference, the old session's
    // scopes retire after the lock is released.
    std::shared_ptr<DiscoverySession> replaced;
    {
        auto sessions = broker.sessions.lock();
        if (!sessions)
            return nullptr;
        replaced = std::exchange((*sessions)->current, session);
    }
    return session;
}

std::shared_ptr<ScanSession> install_scan_session(NativeScanBroker& broker, ScanSessionSetup setup)
{
    auto session = std::make_shared<ScanSession>(
        std::move(setup.operation_id), std::move(setup.generation), setup.session_deadline, std::move(setup.liveness));
    if (auto phase = session->phase.lock())
        **phase = setup.phase;
    // Must precede the exchange below, which moves the discovery pointer out of the setup.
    if (setup.discovery) {
        if (auto& android = setup.discovery->scopes().android)
            android->carry_scan_session(session);
        if (auto& ios = setup.discovery->scopes().ios)
            ios->carry_scan_session(session);
    }
    std::optional<CurrentScanSession> replaced;
    {
        auto state = broker.state().lock();
        if (!state)
            return nullptr;
        replaced = std::exchange((*state)->current,
            CurrentScanSession { session, std::move(setup.discovery), setup.broker_deadline, std::move(setup.result), false,
                std::move(setup.pending) });
    }
    return session;
}

} // namespace core::lan::testing
