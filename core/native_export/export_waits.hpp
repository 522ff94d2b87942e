#pragma once

// The broker's exchanges with its host: the capability and availability probes,
// the wait that every host step of an operation (begin, prepare, status, present)
// awaits in place, and the drains of the answers that come too late for it.

#include "core/native_export/export_broker.hpp"
#include "core/native_mobile_wait/claimed_flag.hpp"

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace core::exporting {

// The capability commands' probe, past the family's host gate: an available, valid
// answer within 3 s makes the family supported; anything else, a closed gate or no
// host leaves both flags false.
asio::awaitable<ExportCapabilities> probe_export_capabilities(ExportBrokerHandle broker, ExportFamily family);

// The availability probe of a begin, bounded by 3 s and the operation's deadline
// and live while the operation is current. Passes only when the host is available.
asio::awaitable<std::expected<void, ExportError>> probe_export_availability(ExportBrokerHandle broker,
    ExportOperationHandle operation);

// Claims the broker's host-call byte for a step that changes the operation before
// its host call, so that the call can no longer meet a busy flag; none when busy.
std::optional<mobile_wait::ClaimedFlag> claim_host_call(NativeExportBroker& broker);

// Retires the operation as cancelled if the command holding it is dropped (or
// ends) before it disarms the guard. An error a wait returns is the command's to
// answer: the waits disarm theirs as soon as the wait ends.
class CancelOnDrop {
public:
    CancelOnDrop(ExportBrokerHandle broker, ExportOperationHandle operation)
        : m_broker(std::move(broker))
        , m_operation(std::move(operation))
    {
    }
    CancelOnDrop(CancelOnDrop const&) = delete;
    CancelOnDrop& operator=(CancelOnDrop const&) = delete;
    ~CancelOnDrop()
    {
        if (m_armed)
            retire_operation(*m_broker, *m_operation, ExportPhase::cancelled);
    }
    void disarm() { m_armed = false; }

private:
    ExportBrokerHandle m_broker;
    ExportOperationHandle m_operation;
    bool m_armed = true;
};

// An export step's host call; the host's own refusal comes back with the
// operation's flag. A late answer still records a begin's key, then retires the
// operation as cancelled, which tells the host.
asio::awaitable<std::expected<ExportHostReply, ExportError>> export_wait_task(ExportBrokerHandle broker,
    ExportOperationHandle operation, ExportHostRequest request, std::optional<mobile_wait::ClaimedFlag> claimed = std::nullopt);

// A share step's host call: the request with its step callback. An answer in time
// that says the data may have left marks the operation, whether or not the command
// goes on to accept it; a late one still records its key and marks the operation,
// then retires it as cancelled.
asio::awaitable<std::expected<std::string, ExportError>> share_wait_task(ExportBrokerHandle broker,
    ExportOperationHandle operation, ExportHostRequest request, ShareStepCallback step,
    std::optional<mobile_wait::ClaimedFlag> claimed = std::nullopt);

} // namespace core::exporting
