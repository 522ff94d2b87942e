/*
 * Puts a time limit on each call to the host and turns its outcome into a value or an ExportError.
 * The two probes use host_probe_wait and pass no handler for a late answer. The operation's steps,
 * export and share alike, run through the template step_host_wait, which takes the call to make
 * and the function that settles an answer nobody awaits any more. A step checks that the operation
 * is current both before the call and after it. Once a wait has ended with an error, retiring the
 * operation is left to the command.
 */
#include "core/native_export/export_waits.hpp"

#include "core/native_export/export_lookup.hpp"
#include "core/native_export/share_steps.hpp"
#include "core/native_mobile_wait/wait_patterns.hpp"

#include <functional>

namespace core::exporting {

namespace {

mobile_wait::HostFactory<ExportHostAnswer> probe_call(std::shared_ptr<ExportHost> host)
{
    // The closure owns the host handle, so the host lives as long as the wait keeps the factory.
    return [host = std::move(host)] { return host->call(ExportProbeRequest {}); };
}

// A begin answer that comes too late still records its key, so that the retire
// tells the host.
void export_result_closure(NativeExportBroker& broker, ExportOperation& operation, ExportHostAnswer const& answer)
{
    // The accepted form depends on broker.platform: an ExportBeginAnswer on a csvOnly broker gives
    // null, as do a refused answer and any other reply type, and then no key is recorded.
    auto const key_of = [&]() -> handoff::WireKeyText const* {
        if (!answer)
            return nullptr;
        if (auto const* form0 = std::get_if<ExportBeginAnswer>(&*answer); form0 && broker.platform == ExportPlatform::pdfAndCsv)
            return &form0->key;
        if (auto const* form1 = std::get_if<ExportCsvBeginAnswer>(&*answer); form1 && broker.platform == ExportPlatform::csvOnly)
            return &form1->key;
        return nullptr;
    };
    if (auto const* key = key_of()) {
        // A key naming another operation id is not recorded. The result of recording is dropped
        // because the operation is retired either way.
        if (auto parsed = parse_export_key(key->operation_id, key->generation);
            parsed && parsed->operation_id == operation.operation_id)
            (void)record_export_key(operation, *parsed);
    }
    // Runs for a refused or unreadable answer too, so a late begin ends the operation whatever it
    // says.
    retire_operation(broker, operation, ExportPhase::cancelled);
}

// A share answer that comes too late still records its key and marks the operation.
void share_step_drain(NativeExportBroker& broker, ExportOperation& operation, ShareHostAnswer const& answer)
{
    if (answer)
        note_late_share_answer(operation, *answer);
    retire_operation(broker, operation, ExportPhase::cancelled);
}

// One step's host call, bounded by 12 s and the operation's deadline: `call` makes
// the host call once the host is found, and an answer nobody takes goes to `late`.
// Answers the host's value, or the export error of how the wait ended or of the
// host's own refusal, with the operation's flag.
template <class Answer>
asio::awaitable<std::expected<typename Answer::value_type, ExportError>> step_host_wait(ExportBrokerHandle broker,
    ExportOperationHandle operation, std::move_only_function<asio::awaitable<Answer>(ExportHost&)> call,
    void (*late)(NativeExportBroker&, ExportOperation&, Answer const&), std::optional<mobile_wait::ClaimedFlag> claimed)
{
    // Tested before the host is looked up, so an operation that is no longer current ends as
    // expired with no call made.
    if (!export_operation_is_current(*broker, *operation)) {
        retire_operation(*broker, *operation, ExportPhase::expired);
        co_return std::unexpected(with_operation_may_have(*operation, export_error(ExportErrorCode::expired)));
    }
    auto host = export_host(*broker);
    if (!host)
        co_return std::unexpected(host.error());

    // Weak handles, because the wait may keep this callback after the command has gone. It must
    // not prolong the life of the broker or the operation, and if either is gone there is nothing
    // left to settle.
    std::function<void(Answer)> drain
        = [weak_broker = std::weak_ptr(broker), weak = std::weak_ptr(operation), late](Answer answer) {
              auto alive_broker = weak_broker.lock();
              auto alive = weak.lock();
              if (alive_broker && alive)
                  late(*alive_broker, *alive, answer);
          };
    auto const& services = broker->services();
    mobile_wait::LivenessCallback liveness([weak_broker = std::weak_ptr(broker), weak = std::weak_ptr(operation)] {
        auto alive_broker = weak_broker.lock();
        auto alive = weak.lock();
        return alive_broker && alive && export_operation_is_current(*alive_broker, *alive);
    });
    mobile_wait::WaitSetup setup { broker->host_call_flags(), {}, std::move(liveness), services.clock, services.timings.tick };
    // The host is stored beside the call in one closure, so the reference handed to `call` stays
    // valid while the factory exists.
    mobile_wait::HostFactory<Answer> factory = [host = std::move(*host), call = std::move(call)]() mutable { return call(*host); };
    // Must exist before the co_await: if this coroutine is destroyed while suspended there, the
    // destructor is what retires the operation.
    CancelOnDrop guard(broker, operation);
    std::optional<mobile_wait::DrainCallback<Answer>> late_drain = mobile_wait::DrainCallback<Answer>(drain);
    auto outcome = co_await mobile_wait::host_wait_task<Answer>(std::move(setup), services.timings, operation->deadline,
        std::move(factory), std::move(late_drain), std::move(claimed));
    // From here an error goes back to the command, which picks the final phase itself, such as
    // failed for a prepare or unknown for a present.
    guard.disarm();
    if (!outcome)
        co_return std::unexpected(with_operation_may_have(*operation, export_error_of(outcome.error())));
    // The operation can end while the answer is on its way. The command then gets cancelled
    // instead of the value, and the late handler settles what the host said.
    if (!export_operation_is_current(*broker, *operation)) {
        drain(std::move(*outcome)); // taken too late to use, but not lost
        co_return std::unexpected(with_operation_may_have(*operation, export_error(ExportErrorCode::cancelled)));
    }
    // There are two layers: `outcome` tells how the wait ended, `*outcome` what the host answered.
    // Only when both hold a value is `**outcome` the reply.
    if (!*outcome)
        co_return std::unexpected(with_operation_may_have(*operation, outcome->error()));
    co_return std::move(**outcome);
}

} // namespace

asio::awaitable<ExportCapabilities> probe_export_capabilities(ExportBrokerHandle broker, ExportFamily family)
{
    // csv_only comes from the platform alone, so it is right even when an early return below
    // leaves the family unsupported.
    ExportCapabilities capabilities { .csv_only = broker->platform == ExportPlatform::csvOnly };
    auto host = family_host_or_unsupported(*broker, family);
    if (!host)
        co_return capabilities;
    auto const& services = broker->services();
    mobile_wait::WaitSetup setup { broker->host_call_flags(), {}, mobile_wait::LivenessCallback::always_true(), services.clock,
        services.timings.tick };
    auto const deadline = mobile_wait::deadline_after(*services.clock, services.timings.probe);
    auto outcome = co_await mobile_wait::host_probe_wait<ExportHostAnswer>(std::move(setup), services.timings, deadline,
        probe_call(std::move(*host)), std::nullopt);
    if (!outcome || !*outcome)
        co_return capabilities;
    auto const* availability = std::get_if<ExportAvailability>(&**outcome);
    // hardware_validated is copied only together with supported, so it is not reported for a host
    // that answered any other status.
    if (availability && availability->valid && availability->status == 3) {
        capabilities.supported = true;
        capabilities.hardware_validated = availability->hardware_validated;
    }
    co_return capabilities;
}

asio::awaitable<std::expected<void, ExportError>> probe_export_availability(ExportBrokerHandle broker,
    ExportOperationHandle operation)
{
    auto host = family_host_or_unsupported(*broker, operation->family);
    if (!host)
        co_return std::unexpected(host.error());
    auto const& services = broker->services();
    mobile_wait::LivenessCallback liveness([broker, operation] { return export_operation_is_current(*broker, *operation); });
    mobile_wait::WaitSetup setup { broker->host_call_flags(), {}, std::move(liveness), services.clock, services.timings.tick };
    auto outcome = co_await mobile_wait::host_probe_wait<ExportHostAnswer>(std::move(setup), services.timings, operation->deadline,
        probe_call(std::move(*host)), std::nullopt);
    if (!outcome)
        co_return std::unexpected(export_error_of(outcome.error()));
    if (!*outcome)
        co_return std::unexpected(outcome->error());
    auto const* availability = std::get_if<ExportAvailability>(&**outcome);
    if (!availability || !availability->valid)
        co_return std::unexpected(export_error(ExportErrorCode::invalidResponse));
    // Only 3 passes, and a number outside 0 to 4, such as 5, counts as a malformed answer. No case
    // retires the operation; the guard in native_export_begin does that when the error is
    // returned.
    switch (availability->status) {
    case 0:
        co_return std::unexpected(export_error(ExportErrorCode::unsupported));
    case 1:
    case 2:
        co_return std::unexpected(export_error(ExportErrorCode::busy));
    case 3:
        co_return std::expected<void, ExportError> {};
    case 4:
        co_return std::unexpected(export_error(ExportErrorCode::unavailable));
    default:
        co_return std::unexpected(export_error(ExportErrorCode::invalidResponse));
    }
}

std::optional<mobile_wait::ClaimedFlag> claim_host_call(NativeExportBroker& broker)
{
    return mobile_wait::claim_host_call_flag(broker.host_call_flags(), mobile_wait::HostCallFlag::hostCall);
}

asio::awaitable<std::expected<ExportHostReply, ExportError>> export_wait_task(ExportBrokerHandle broker,
    ExportOperationHandle operation, ExportHostRequest request, std::optional<mobile_wait::ClaimedFlag> claimed)
{
    std::move_only_function<asio::awaitable<ExportHostAnswer>(ExportHost&)> call
        = [request = std::move(request)](ExportHost& host) mutable { return host.call(std::move(request)); };
    // Nothing is left to do after the wait, so the handles are moved on and the caller awaits the
    // step's own task.
    return step_host_wait<ExportHostAnswer>(std::move(broker), std::move(operation), std::move(call),
        &export_result_closure, std::move(claimed));
}

asio::awaitable<std::expected<std::string, ExportError>> share_wait_task(ExportBrokerHandle broker,
    ExportOperationHandle operation, ExportHostRequest request, ShareStepCallback step,
    std::optional<mobile_wait::ClaimedFlag> claimed)
{
    std::move_only_function<asio::awaitable<ShareHostAnswer>(ExportHost&)> call
        = [request = std::move(request), step = std::move(step)](ExportHost& host) mutable {
              return host.call(std::move(request), std::move(step));
          };
    // The handles are copied here, not moved, because the operation is still needed after the
    // wait.
    auto reply = co_await step_host_wait<ShareHostAnswer>(broker, operation, std::move(call), &share_step_drain,
        std::move(claimed));
    if (reply)
        note_may_have_shared(*operation, *reply);
    co_return reply;
}

} // namespace core::exporting
