// The share twins of the export commands: the same broker and operation slot, the
// share family's requests under "request", and `ShareError` answers.

#include "core/guards.hpp"
#include "core/native_export/command_call.hpp"
#include "core/native_export/native_export_commands.hpp"
#include "core/native_export/prepare_args.hpp"

#include <optional>

namespace core {

namespace {

using export_call::answer;
using framework::Answer;

std::expected<void, ShareError> check_share_main_window(framework::Window const& window)
{
    if (auto guard = check_export_main_window(window); !guard)
        return std::unexpected(to_share_error(export_error_of(guard.error()), nullptr));
    return {};
}

// The window and broker, then the request by its reader; only then the window
// guard and the version.
template <class Request>
struct ShareCall {
    ExportBrokerHandle broker;
    Request request;
};

template <class Request, class Read>
std::expected<ShareCall<Request>, Answer> take_share_call(framework::Invoke const& call, Read read,
    std::string_view expectation)
{
    framework::CommandArgs args(call);
    auto taken = export_call::take(args);
    if (!taken)
        return std::unexpected(taken.error());
    auto value = args.value("request");
    if (!value)
        return std::unexpected(framework::error_message(value.error()));
    std::optional<Request> request = read(*value);
    if (!request)
        return std::unexpected(export_call::unreadable(call, "request", expectation));
    if (auto guard = check_share_main_window(taken->window.get()); !guard)
        return std::unexpected(answer(guard.error()));
    // A request that names a pair has its version checked against it; a begin names none.
    if constexpr (requires { request->generation; }) {
        if (auto checked = check_share_version(*taken->broker, request->version, request->operation_id, request->generation);
            !checked)
            return std::unexpected(answer(checked.error()));
    } else if (request->version != 1) {
        return std::unexpected(answer(to_share_error(export_error(ExportErrorCode::invalidRequest), nullptr)));
    }
    return ShareCall<Request> { std::move(taken->broker), std::move(*request) };
}

Answer share_receipt_answer(NativeExportBroker& broker, ExportOperation& operation)
{
    auto receipt = share_status_receipt(broker, operation);
    if (!receipt)
        return answer(to_share_error(receipt.error(), &operation));
    return framework::json_answer(encode_share_status_receipt(*receipt));
}

Answer share_gate_answer(NativeExportBroker& broker)
{
    if (auto gate = share_host_or_unsupported(broker); !gate)
        return answer(to_share_error(gate.error(), nullptr));
    return answer(to_share_error(export_call::without_host_hand_off(), nullptr));
}

// The receipt of a cancel whose pair names no share operation: nothing is known of
// it, so whatever it was may have been shared.
std::string unknown_share_receipt(WireKey const& key)
{
    return encode_share_status_receipt(
        ShareStatusReceipt { key, std::nullopt, SharePhase::unknown, std::nullopt, std::nullopt, true, 0 });
}

} // namespace

asio::awaitable<Answer> native_share_capabilities(framework::Invoke call)
{
    framework::CommandArgs args(call);
    auto taken = export_call::take(args);
    if (!taken)
        co_return taken.error();
    if (auto guard = check_share_main_window(taken->window.get()); !guard)
        co_return answer(guard.error());
    // Only a host probe can make sharing supported; no host can register here.
    co_return framework::json_answer(encode_export_capabilities({ .csv_only = taken->broker->platform == 1 }));
}

asio::awaitable<Answer> native_share_begin(framework::Invoke call)
{
    auto taken = take_share_call<ShareBeginRequest>(call, read_share_begin_request, share_begin_request_expectation);
    if (!taken)
        co_return taken.error();
    co_return share_gate_answer(*taken->broker);
}

asio::awaitable<Answer> native_share_prepare(framework::Invoke call)
{
    framework::CommandArgs args(call);
    auto taken = export_call::take(args);
    if (!taken)
        co_return taken.error();
    auto values = read_share_prepare_args(call);
    if (!values)
        co_return framework::error_message(values.error());
    if (auto guard = check_share_main_window(taken->window.get()); !guard)
        co_return answer(guard.error());
    auto& broker = *taken->broker;
    if (auto checked = check_share_version(broker, values->version, values->operation_id, values->generation); !checked)
        co_return answer(checked.error());
    co_return share_gate_answer(broker);
}

asio::awaitable<Answer> native_share_status(framework::Invoke call)
{
    auto taken = take_share_call<ShareKeyRequest>(call, read_share_key_request, share_key_request_expectation);
    if (!taken)
        co_return taken.error();
    auto& broker = *taken->broker;
    auto const& request = taken->request;
    auto operation = find_export_operation(broker, request.operation_id, request.generation, ExportFamily::sharing);
    if (!operation)
        co_return answer(to_share_error(operation.error(), nullptr));
    auto busy = BusyClaim::claim(*operation);
    if (!busy)
        co_return answer(to_share_error(export_error(ExportErrorCode::busy), operation->get()));
    if (!export_operation_is_current(broker, **operation)) {
        if ((*operation)->open.load())
            retire_operation(broker, **operation, ExportPhase::expired);
        co_return share_receipt_answer(broker, **operation);
    }
    co_return answer(to_share_error(export_call::without_host_hand_off(), operation->get()));
}

asio::awaitable<Answer> native_share_present(framework::Invoke call)
{
    auto taken
        = take_share_call<SharePresentRequest>(call, read_share_present_request, share_present_request_expectation);
    if (!taken)
        co_return taken.error();
    co_return share_gate_answer(*taken->broker);
}

asio::awaitable<Answer> native_share_cancel(framework::Invoke call)
{
    auto taken = take_share_call<ShareKeyRequest>(call, read_share_key_request, share_key_request_expectation);
    if (!taken)
        co_return taken.error();
    auto& broker = *taken->broker;
    auto const& request = taken->request;
    auto id = parse_export_id(request.operation_id);
    if (!id)
        co_return answer(to_share_error(id.error(), nullptr));
    auto generation = parse_export_id(request.generation);
    if (!generation)
        co_return answer(to_share_error(generation.error(), nullptr));
    auto operation = find_operation(broker, request.operation_id, request.generation, ExportFamily::sharing);
    if (!operation) {
        if (operation.error().miss == LookupMiss::unusable)
            co_return answer(to_share_error(operation.error().error, nullptr));
        co_return framework::json_answer(unknown_share_receipt(WireKey { *id, *generation }));
    }
    retire_operation(broker, **operation, ExportPhase::cancelled);
    co_return share_receipt_answer(broker, **operation);
}

} // namespace core
