/*
 * Closes scan sessions and reports where they stand. Closing and late job reports both write the
 * phase under its lock, while the closed flag is an atomic that the liveness check reads without
 * it. Nothing here reopens a session.
 */
#include "core/native_lan/scan_session.hpp"

#include <array>

namespace core::lan {

namespace {

constexpr std::array<std::string_view, 10> phase_texts {
    "new", "preparing", "prepared", "revalidating", "posting", "reading", "completed", "cancelled", "failed", "unknown",
};

} // namespace

std::string_view scan_phase_text(ScanPhase phase) { return phase_texts.at(static_cast<std::size_t>(phase)); }

bool scan_session_is_live(ScanSession const& session, platform::Instant now)
{
    return !session.closed.load() && session.liveness() && !mobile_wait::deadline_has_passed(session.deadline, now);
}

void close_scan_session(ScanSession& session)
{
    auto phase = session.phase.lock();
    session.closed.store(true);
    // Cancelled is not final here, so closing a cancelled session again once the job flag is set
    // turns it to unknown.
    if (!phase || is_final_scan_phase(**phase))
        return;
    **phase = session.job_may_have_started->load() ? ScanPhase::unknown : ScanPhase::cancelled;
}

ScanReceipt scan_session_status(ScanSession& session, platform::Instant now)
{
    if (!scan_session_is_live(session, now))
        close_scan_session(session);
    auto phase = session.phase.lock();
    return ScanReceipt {
        session.operation_id,
        session.generation,
        phase ? **phase : ScanPhase::unknown,
        session.job_may_have_started->load(),
    };
}

void record_job_may_have_started(ScanSession& session)
{
    auto phase = session.phase.lock();
    // Only the call that flips the flag changes the phase: failed or cancelled then becomes
    // unknown.
    bool const already = session.job_may_have_started->exchange(true);
    session.closed.store(true);
    if (phase && !already && **phase != ScanPhase::completed)
        **phase = ScanPhase::unknown;
}

} // namespace core::lan
