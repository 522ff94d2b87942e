#include "core/native_export/export_receipts.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace core::exporting {

std::uint64_t remaining_ms(NativeExportBroker& broker, ExportOperation const& operation)
{
    auto const& services = broker.services();
    auto const reading = services.host_clock->reading();
    std::uint64_t const by_host = !reading ? 0
        : *reading >= operation.monotonic_deadline ? 0
                                                   : (operation.monotonic_deadline - *reading) / 1'000'000;
    auto const left = operation.deadline.since(services.clock->now());
    auto const by_clock = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
    return std::min(by_host, by_clock);
}

namespace {

// The receipt as the operation holds it, read under the state lock; the time left
// is the caller's to fill in.
std::expected<ExportStatusReceipt, ExportError> read_receipt(ExportOperation& operation)
{
    auto key = recorded_export_key(operation);
    if (!key)
        return std::unexpected(key.error());
    auto state = operation.state.lock();
    if (!state)
        return std::unexpected(invalid_request());
    auto const& s = **state;
    return ExportStatusReceipt { *key, s.document_known ? std::optional(operation.document) : std::nullopt, s.phase, s.ticket,
        s.metadata, s.may_have, 0 };
}

} // namespace

std::expected<ExportStatusReceipt, ExportError> export_status_receipt(NativeExportBroker& broker, ExportOperation& operation)
{
    auto receipt = read_receipt(operation);
    if (receipt && is_open_phase(receipt->phase))
        receipt->remaining_ms = remaining_ms(broker, operation);
    return receipt;
}

std::expected<ShareStatusReceipt, ExportError> share_status_receipt(NativeExportBroker& broker, ExportOperation& operation)
{
    if (operation.family != ExportFamily::sharing)
        return std::unexpected(invalid_request());
    if (operation.open.load() && !export_operation_is_current(broker, operation))
        retire_operation(broker, operation, ExportPhase::expired);
    if (operation.open.load() && remaining_ms(broker, operation) == 0)
        retire_operation(broker, operation, ExportPhase::expired);

    auto const build = [&](bool with_time) -> std::expected<ShareStatusReceipt, ExportError> {
        auto view = read_receipt(operation);
        if (!view)
            return std::unexpected(view.error());
        auto const phase = share_phase_of(view->phase);
        if (!phase)
            return std::unexpected(export_error(ExportErrorCode::invalidResponse));
        auto ticket = *phase == SharePhase::prepared && !view->may_have ? std::move(view->ticket) : std::nullopt;
        ShareStatusReceipt receipt { view->key, view->document, *phase, std::move(ticket), std::move(view->metadata),
            view->may_have, 0 };
        if (with_time && is_open_phase(view->phase))
            receipt.remaining_ms = remaining_ms(broker, operation);
        return receipt;
    };

    auto receipt = build(true);
    if (!receipt || !is_open_phase(export_phase_of(receipt->phase)))
        return receipt;
    auto const again = remaining_ms(broker, operation);
    if (again != 0 && export_operation_is_current(broker, operation)) {
        receipt->remaining_ms = std::min(receipt->remaining_ms, again);
        return receipt;
    }
    retire_operation(broker, operation, ExportPhase::expired);
    return build(false);
}

} // namespace core::exporting
