#pragma once

// What the LAN scopes share: an operation pending with the native party, and its
// retirement, which tells the party to stop and still collects a late result for a
// short time, so that a job that may have reached a scanner is never forgotten.

#include "core/handoff/broker.hpp"
#include "core/native_lan/android_scope_wire.hpp"
#include "core/native_lan/scan_session.hpp"
#include "core/native_mobile_wait/host_task.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace core::lan {

// The party's result object text, or none when the party ended without one.
using ScopeDelivery = std::optional<std::string>;

// The native party behind a scope, as far as retirement needs it. This platform has
// no party, so its scopes hold the stub, which ends every operation without a result.
class ScopeParty {
public:
    virtual ~ScopeParty() = default;
    // Tells the party to stop the operation; answers the operation's single result.
    // The party must outlive the awaitable.
    asio::awaitable<ScopeDelivery> stop(std::uint64_t handle) const { return stop_impl(handle); }

protected:
    virtual asio::awaitable<ScopeDelivery> stop_impl(std::uint64_t handle) const = 0;
};

class StubScopeParty final : public ScopeParty {
protected:
    asio::awaitable<ScopeDelivery> stop_impl(std::uint64_t) const override { co_return std::nullopt; }
};

// A scope of the LAN broker: the party its sessions hand work to and the services of
// their retirement waits. It lives as long as the broker; only the per-session
// states it gives out are ever retired.
struct ScopeHost {
    std::shared_ptr<ScopeParty const> party = std::make_shared<StubScopeParty>();
    // The clock, the teardown time and tick of the waits, and where they run (none:
    // where the party's operation runs).
    handoff::HandoffServices services;
};

// One operation the party is working on for a scope.
struct PendingScopeOperation {
    ScopeReceiptKey expected;
    std::uint64_t handle = 0; // the party's name for the operation, passed to its stop
    asio::any_io_executor executor; // where the party's work runs
    // Where a result that arrives after the retirement wait has ended goes.
    std::optional<mobile_wait::DrainCallback<ScopeDelivery>> drain;
};

// Tells the party to stop and waits up to the teardown time for the operation's
// result; a valid one that says a job may have started is recorded on the scan
// session, or, when the session is gone, on the shared and own flags.
void spawn_scope_retirement_wait(PendingScopeOperation operation, std::shared_ptr<ScopeParty const> party,
    handoff::HandoffServices const& services, std::weak_ptr<ScanSession> scan_session, JobStartedFlag session_flag,
    JobStartedFlag own_flag);

// A scope's state within one discovery session, with `Kinds` kinds of pending
// operation. Retired at most once; the last release retires it too.
template <std::size_t Kinds>
class ScopeState {
public:
    ScopeState(std::shared_ptr<ScopeParty const> party, handoff::HandoffServices services)
        : m_party(std::move(party))
        , m_services(std::move(services))
    {
    }
    ScopeState(ScopeState const&) = delete;
    ScopeState& operator=(ScopeState const&) = delete;
    ~ScopeState() { retire(); }

    // False when the scope is closing or an operation of that kind is already pending.
    bool set_pending(std::size_t kind, PendingScopeOperation operation)
    {
        std::lock_guard lock(m_mutex);
        if (m_closing.load() || m_pending.at(kind))
            return false;
        m_pending.at(kind).emplace(std::move(operation));
        return true;
    }

    // The scan session whose job this scope's operations carry.
    void carry_scan_session(std::shared_ptr<ScanSession> const& session)
    {
        std::lock_guard lock(m_mutex);
        m_scan_session = session;
        m_session_flag = session->job_may_have_started;
    }

    void retire()
    {
        m_closing.store(true);
        if (m_retired_once.exchange(true))
            return;
        std::array<std::optional<PendingScopeOperation>, Kinds> pending;
        std::weak_ptr<ScanSession> scan_session;
        JobStartedFlag session_flag;
        {
            std::lock_guard lock(m_mutex);
            pending.swap(m_pending);
            scan_session = m_scan_session;
            session_flag = m_session_flag;
        }
        for (auto& operation : pending)
            if (operation)
                spawn_scope_retirement_wait(std::move(*operation), m_party, m_services, scan_session, session_flag,
                    m_job_may_have_started);
    }

    bool is_closing() const { return m_closing.load(); }
    bool job_may_have_started() const { return m_job_may_have_started->load(); }

private:
    std::shared_ptr<ScopeParty const> const m_party;
    handoff::HandoffServices const m_services;
    std::atomic<bool> m_closing { false };
    std::atomic<bool> m_retired_once { false };
    std::mutex m_mutex;
    std::array<std::optional<PendingScopeOperation>, Kinds> m_pending;
    std::weak_ptr<ScanSession> m_scan_session;
    JobStartedFlag m_session_flag;
    JobStartedFlag const m_job_may_have_started = std::make_shared<std::atomic<bool>>(false);
};

} // namespace core::lan
