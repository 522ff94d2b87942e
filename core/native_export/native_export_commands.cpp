#include "core/native_export/native_export_commands.hpp"

#include "core/guards.hpp"
#include "core/native_export/command_call.hpp"
#include "core/native_export/prepare_args.hpp"

#include <array>
#include <string>

namespace core {

namespace {

using export_call::answer;
using framework::Answer;

// The texts of a key command, by key, in the order given.
template <std::size_t N>
std::expected<std::array<std::string, N>, Answer> take_texts(framework::CommandArgs& args,
    std::array<std::string_view, N> keys)
{
    std::array<std::string, N> texts;
    for (std::size_t i = 0; i < N; ++i) {
        auto text = args.string(keys[i]);
        if (!text)
            return std::unexpected(framework::error_message(text.error()));
        texts[i] = std::move(*text);
    }
    return texts;
}

// The window and broker, `version`, then the texts; only then the window guard,
// then the version, which looks the pair up when it is wrong.
template <std::size_t N>
struct KeyCall {
    ExportBrokerHandle broker;
    std::array<std::string, N> texts;
};

template <std::size_t N>
std::expected<KeyCall<N>, Answer> take_key_call(framework::Invoke const& call, std::array<std::string_view, N> keys)
{
    framework::CommandArgs args(call);
    auto taken = export_call::take(args);
    if (!taken)
        return std::unexpected(taken.error());
    auto version = args.unsigned_byte("version");
    if (!version)
        return std::unexpected(framework::error_message(version.error()));
    auto texts = take_texts(args, keys);
    if (!texts)
        return std::unexpected(texts.error());
    if (auto guard = check_export_main_window(taken->window.get()); !guard)
        return std::unexpected(answer(export_error_of(guard.error())));
    auto& broker = *taken->broker;
    if (auto checked = check_export_version(broker, *version, (*texts)[0], (*texts)[1]); !checked)
        return std::unexpected(answer(checked.error()));
    return KeyCall<N> { std::move(taken->broker), std::move(*texts) };
}

// The host gate; past it the operation would go to the host.
Answer export_gate_answer(NativeExportBroker& broker)
{
    if (auto gate = export_host_or_unsupported(broker); !gate)
        return answer(gate.error());
    return answer(export_call::without_host_hand_off());
}

constexpr std::array<std::string_view, 2> key_texts { "operationId", "generation" };
constexpr std::array<std::string_view, 3> present_texts { "operationId", "generation", "ticket" };

Answer receipt_answer(std::expected<StatusReceipt, ExportError> const& receipt)
{
    if (!receipt)
        return answer(receipt.error());
    return framework::json_answer(encode_status_receipt(*receipt));
}

} // namespace

asio::awaitable<Answer> native_export_capabilities(framework::Invoke call)
{
    framework::CommandArgs args(call);
    auto taken = export_call::take(args);
    if (!taken)
        co_return taken.error();
    if (auto guard = check_export_main_window(taken->window.get()); !guard)
        co_return answer(export_error_of(guard.error()));
    // Only a host probe can make export supported; no host can register here.
    co_return framework::json_answer(encode_export_capabilities({ .csv_only = taken->broker->platform == 1 }));
}

asio::awaitable<Answer> native_export_begin(framework::Invoke call)
{
    framework::CommandArgs args(call);
    auto taken = export_call::take(args);
    if (!taken)
        co_return taken.error();
    auto version = args.unsigned_byte("version");
    if (!version)
        co_return framework::error_message(version.error());
    auto id = args.string("operationId");
    if (!id)
        co_return framework::error_message(id.error());
    auto document_value = args.value("document");
    if (!document_value)
        co_return framework::error_message(document_value.error());
    auto document = read_export_document(*document_value);
    if (!document)
        co_return export_call::unreadable(call, "document", export_document_expectation);
    if (auto guard = check_export_main_window(taken->window.get()); !guard)
        co_return answer(export_error_of(guard.error()));

    auto& broker = *taken->broker;
    if (*version != 2)
        co_return answer(export_error(ExportErrorCode::invalidRequest));
    if (!(broker.platform == 0 || (broker.platform == 1 && document->kind == DocumentKind::csv)))
        co_return answer(export_error(ExportErrorCode::unsupported));
    co_return export_gate_answer(broker);
}

asio::awaitable<Answer> native_export_prepare(framework::Invoke call)
{
    framework::CommandArgs args(call);
    auto taken = export_call::take(args);
    if (!taken)
        co_return taken.error();
    auto values = read_export_prepare_args(call);
    if (!values)
        co_return framework::error_message(values.error());
    if (auto guard = check_export_main_window(taken->window.get()); !guard)
        co_return answer(export_error_of(guard.error()));

    auto& broker = *taken->broker;
    if (auto checked = check_export_version(broker, values->version, values->operation_id, values->generation); !checked)
        co_return answer(checked.error());
    co_return export_gate_answer(broker);
}

asio::awaitable<Answer> native_export_status(framework::Invoke call)
{
    auto taken = take_key_call(call, key_texts);
    if (!taken)
        co_return taken.error();
    auto& broker = *taken->broker;
    auto const& [id, generation] = taken->texts;
    auto operation = find_export_operation(broker, id, generation, ExportFamily::exporting);
    if (!operation)
        co_return answer(operation.error());
    auto busy = BusyClaim::claim(*operation);
    if (!busy) {
        auto error = export_error(ExportErrorCode::busy);
        apply_operation_may_have(**operation, error);
        co_return answer(error);
    }
    if (!export_operation_is_current(broker, **operation)) {
        if ((*operation)->open.load())
            retire_operation(broker, **operation, ExportPhase::expired);
        co_return receipt_answer(export_status_receipt(broker, **operation));
    }
    if (broker.export_enabled == 0)
        co_return receipt_answer(export_status_receipt(broker, **operation));
    co_return answer(export_call::without_host_hand_off());
}

asio::awaitable<Answer> native_export_present(framework::Invoke call)
{
    auto taken = take_key_call(call, present_texts);
    if (!taken)
        co_return taken.error();
    co_return export_gate_answer(*taken->broker);
}

asio::awaitable<Answer> native_export_cancel(framework::Invoke call)
{
    auto taken = take_key_call(call, key_texts);
    if (!taken)
        co_return taken.error();
    auto& broker = *taken->broker;
    auto const& [id, generation] = taken->texts;
    for (auto const* text : { &id, &generation })
        if (auto parsed = parse_export_id(*text); !parsed)
            co_return answer(parsed.error());
    auto operation = find_export_operation(broker, id, generation, ExportFamily::exporting);
    if (!operation)
        co_return answer(operation.error());
    retire_operation(broker, **operation, ExportPhase::cancelled);
    co_return receipt_answer(export_status_receipt(broker, **operation));
}

} // namespace core
