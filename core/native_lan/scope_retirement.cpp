#include "core/native_lan/scope_retirement.hpp"

#include "core/native_mobile_wait/host_call_flags.hpp"
#include "core/native_mobile_wait/wait_patterns.hpp"

namespace core::lan {

void spawn_scope_retirement_wait(PendingScopeOperation operation, std::shared_ptr<ScopeParty const> party,
    handoff::HandoffServices const& services, std::weak_ptr<ScanSession> scan_session, JobStartedFlag session_flag,
    JobStartedFlag own_flag)
{
    // Started lazily by the retire drain, so the stop goes out once; the factory
    // keeps the party alive until its answer is in.
    mobile_wait::HostFactory<ScopeDelivery> factory = [party = std::move(party), handle = operation.handle] { return party->stop(handle); };
    mobile_wait::DrainCallback<ScopeDelivery> on_value = [expected = std::move(operation.expected), scan_session = std::move(scan_session),
                                                session_flag = std::move(session_flag),
                                                own_flag = std::move(own_flag)](ScopeDelivery delivered) {
        if (!delivered)
            return;
        auto const result = decode_android_wire_result(*delivered, expected);
        if (!result || !result->job_may_have_started)
            return;
        if (auto session = scan_session.lock()) {
            record_job_may_have_started(*session);
            return;
        }
        // The session is gone, but its status entry still holds the shared flag.
        if (session_flag)
            session_flag->store(true);
        own_flag->store(true);
    };
    // Each pending operation gets flags of its own: two operations of one scope, or
    // of two sessions, retire side by side.
    (void)mobile_wait::spawn_retire_drain<ScopeDelivery>(services.executor_or(operation.executor), mobile_wait::new_host_call_flag(),
        services.timings.scope_teardown, std::move(factory), std::move(operation.drain), std::move(on_value), services.clock,
        services.timings.tick);
}

} // namespace core::lan
