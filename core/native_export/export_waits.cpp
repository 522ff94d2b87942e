#include "core/native_export/export_waits.hpp"

namespace core::exporting {

namespace {

mobile_wait::HostFactory<ExportHostAnswer> probe_call(std::shared_ptr<ExportHost> host)
{
    return [host = std::move(host)] { return host->request(ExportProbeRequest {}); };
}

std::expected<void, ExportError> family_host_or_unsupported(NativeExportBroker& broker, ExportFamily family)
{
    return family == ExportFamily::exporting ? export_host_or_unsupported(broker) : share_host_or_unsupported(broker);
}

} // namespace

ExportError with_operation_may_have(ExportOperation& operation, ExportError error)
{
    apply_operation_may_have(operation, error);
    return error;
}

asio::awaitable<ExportCapabilities> probe_export_capabilities(ExportBrokerHandle broker, ExportFamily family)
{
    ExportCapabilities capabilities { .csv_only = broker->platform == 1 };
    if (!family_host_or_unsupported(*broker, family))
        co_return capabilities;
    auto host = export_host(*broker);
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
    if (availability && availability->valid && availability->status == 3) {
        capabilities.supported = true;
        capabilities.hardware_validated = availability->hardware_validated;
    }
    co_return capabilities;
}

asio::awaitable<std::expected<void, ExportError>> probe_export_availability(ExportBrokerHandle broker,
    ExportOperationHandle operation)
{
    auto const gate = family_host_or_unsupported(*broker, operation->family);
    if (!gate)
        co_return std::unexpected(gate.error());
    auto host = export_host(*broker);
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
    std::function<void(ExportHostAnswer)> drain
        = [weak_broker = std::weak_ptr(broker), weak = std::weak_ptr(operation)](ExportHostAnswer answer) {
              auto alive_broker = weak_broker.lock();
              auto alive = weak.lock();
              if (alive_broker && alive)
                  export_result_closure(*alive_broker, *alive, answer);
          };
    std::move_only_function<asio::awaitable<ExportHostAnswer>(ExportHost&)> call
        = [request = std::move(request)](ExportHost& host) mutable { return host.request(std::move(request)); };
    auto answer = co_await operation_host_wait<ExportHostAnswer>(broker, operation, std::move(call), std::move(drain),
        std::move(claimed));
    if (!answer)
        co_return std::unexpected(answer.error());
    if (!*answer)
        co_return std::unexpected(with_operation_may_have(*operation, answer->error()));
    co_return std::move(**answer);
}

} // namespace core::exporting
