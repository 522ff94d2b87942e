#include "core/native_print_ios/print_commands.hpp"

#include "core/broker_kit/call_reader.hpp"
#include "core/native_print_ios/native_print_ios.hpp"
#include "core/native_print_ios/print_document.hpp"
#include "framework/app.hpp"
#include "framework/command_args.hpp"
#include "framework/command_args_in_place.hpp"

#include <asio/this_coro.hpp>

#include <array>
#include <limits>

namespace core::print_ios {

namespace {

using StepResult = std::expected<StatusReceipt, PrintError>;

framework::Answer print_error_answer(PrintError const& error) { return framework::error_answer(print_error_json(error)); }

framework::Answer status_answer(StepResult const& result)
{
    if (!result)
        return print_error_answer(result.error());
    return framework::json_answer(write_status_receipt(*result));
}

// The arguments every command but capabilities takes, in extraction order.
struct PrintCall {
    framework::Window const* window = nullptr;
    PrintBrokerHandle broker;
    std::uint8_t version = 0;
    std::string operation_id;
    std::string generation;
};

enum class Generation : std::uint8_t { absent, present };

// `Args` takes the JSON values: CommandArgs, or InPlaceArgs for prepare's document.
template <class Args>
std::expected<PrintCall, std::string> read_print_call(framework::CommandArgs& args, Args& values, Generation generation)
{
    PrintCall out;
    // The version comes before the texts, and prepare's are read in place.
    auto read = broker_kit::read_call<PrintBrokerHandle>(args, "state", {},
        [&](framework::CommandArgs&) -> std::expected<void, std::string> {
            auto version = values.unsigned_byte("version");
            if (!version)
                return std::unexpected(version.error());
            out.version = *version;
            auto operation_id = values.string("operationId");
            if (!operation_id)
                return std::unexpected(operation_id.error());
            out.operation_id = std::move(*operation_id);
            if (generation == Generation::present) {
                auto gen = values.string("generation");
                if (!gen)
                    return std::unexpected(gen.error());
                out.generation = std::move(*gen);
            }
            return {};
        });
    if (!read)
        return std::unexpected(read.error());
    out.window = &read->window.get();
    out.broker = *read->state;
    return out;
}

std::string_view app_identifier(framework::Invoke const& call)
{
    return call.app ? std::string_view(call.app->context().config.identifier) : std::string_view {};
}

// The steps after the gate, the version check and the lookup, shared by the four
// commands that act on an operation: the gate and the version first.
std::expected<void, PrintError> gate_and_version(framework::Invoke const& call, PrintCall const& print)
{
    if (auto gate = check_print_window(*print.window, app_identifier(call)); !gate)
        return gate;
    return check_print_version(print.version, *print.broker, print.operation_id, print.generation);
}

asio::awaitable<StepResult> prepare_step(PrintCall const& print, PrintOperationHandle const& operation, std::string_view base64)
{
    auto const& broker = print.broker;
    auto step = mobile_wait::ClaimedFlag::claim(operation->step_active);
    if (!step)
        co_return std::unexpected(print_error_message(PrintErrorCode::busy));
    if (auto checked = check_print_operation(*broker, *operation); !checked)
        co_return std::unexpected(fail_print_operation(broker, operation, checked.error()));
    {
        auto state = operation->state.lock();
        if (!state || (*state)->phase != PrintPhase::reserved)
            co_return std::unexpected(print_error_message(PrintErrorCode::invalidRequest));
    }
    auto document = broker->document_buffers().take();
    auto const sha256 = decode_print_document(base64, *document);
    if (!sha256)
        co_return std::unexpected(print_error_message(PrintErrorCode::invalidRequest));
    auto key = recorded_print_key(*operation);
    if (!key)
        co_return std::unexpected(key.error());
    {
        auto state = operation->state.lock();
        if (!state || (*state)->phase != PrintPhase::reserved)
            co_return std::unexpected(print_error_message(PrintErrorCode::invalidRequest));
        if (!is_current_print_operation(*broker, *operation))
            co_return std::unexpected(print_error_message(PrintErrorCode::cancelled));
        (*state)->phase = PrintPhase::preparing;
        (*state)->prepared = PreparedDocument { document->size(), *sha256 };
    }
    auto shared_document = broker->document_buffers().share(std::move(document));
    PrintHostRequest request = PrintPrepareRequest { *key, std::move(shared_document), *sha256 };
    auto answer = co_await ios_print_wait_task(broker, operation, std::move(request));
    if (!answer)
        co_return std::unexpected(answer.error());
    auto status = read_wire_status(*answer);
    if (!status || status->version != 1 || status->key != *key || status->phase != PrintPhase::preparing)
        co_return std::unexpected(print_error_message(PrintErrorCode::invalidResponse));
    co_return print_status_snapshot(*broker, *operation);
}

// A reported metadata record: within the limits, of the document prepare handed
// over, and the same as what the operation already holds.
bool metadata_acceptable(PrintMetadata const& reported, PrintHandoffState const& state)
{
    if (!metadata_within_limits(reported))
        return false;
    if (state.prepared && (reported.byte_length != state.prepared->byte_length || reported.sha256 != state.prepared->sha256))
        return false;
    return !state.metadata || *state.metadata == reported;
}

asio::awaitable<StepResult> status_step(PrintCall const& print, PrintOperationHandle const& operation)
{
    auto const& broker = print.broker;
    auto step = mobile_wait::ClaimedFlag::claim(operation->step_active);
    if (!step)
        co_return std::unexpected(print_error_message(PrintErrorCode::busy));
    if (!broker->printing_enabled() || !broker->host_bridge_enabled()) {
        retire_print_operation(broker, operation, PrintPhase::cancelled);
        co_return print_status_snapshot(*broker, *operation);
    }
    auto key = recorded_print_key(*operation);
    if (!key)
        co_return std::unexpected(key.error());
    PrintHostRequest request = PrintStatusRequest { *key };
    auto answer = co_await ios_print_wait_task(broker, operation, std::move(request));
    if (!answer)
        co_return std::unexpected(answer.error());
    auto report = read_preparation(*answer);
    if (!report || report->version != 1 || report->key != *key)
        co_return std::unexpected(print_error_message(PrintErrorCode::invalidResponse));
    {
        auto state = operation->state.lock();
        if (!state)
            co_return std::unexpected(print_error_message(PrintErrorCode::invalidRequest));
        if (report->phase < (*state)->phase || (report->metadata && !metadata_acceptable(*report->metadata, **state)))
            co_return std::unexpected(print_error_message(PrintErrorCode::invalidResponse));
    }
    if (auto checked = check_print_operation(*broker, *operation); !checked)
        co_return std::unexpected(fail_print_operation(broker, operation, checked.error()));
    {
        auto state = operation->state.lock();
        if (!state)
            co_return std::unexpected(print_error_message(PrintErrorCode::invalidRequest));
        auto& s = **state;
        if (is_terminal(s.phase) || !is_current_print_operation(*broker, *operation))
            co_return std::unexpected(print_error_message(PrintErrorCode::cancelled));
        s.may_have_submitted = s.may_have_submitted || report->may_have_submitted;
        auto phase = report->phase;
        if (s.may_have_submitted
            && (phase == PrintPhase::cancelled || phase == PrintPhase::expired || phase == PrintPhase::failed))
            phase = PrintPhase::unknown;
        s.phase = phase;
        s.ticket = std::move(report->ticket);
        s.metadata = std::move(report->metadata);
    }
    co_return print_status_snapshot(*broker, *operation);
}

asio::awaitable<StepResult> present_step(PrintCall const& print, PrintOperationHandle const& operation, std::string_view ticket)
{
    auto const& broker = print.broker;
    auto step = mobile_wait::ClaimedFlag::claim(operation->step_active);
    if (!step)
        co_return std::unexpected(print_error_message(PrintErrorCode::busy));
    if (auto parsed = parse_print_id(ticket); !parsed)
        co_return std::unexpected(parsed.error());
    if (auto checked = check_print_operation(*broker, *operation); !checked)
        co_return std::unexpected(fail_print_operation(broker, operation, checked.error()));

    // From here a job may reach the print service, so every failure ends the
    // operation as unknown.
    auto fail = [&](PrintError error) {
        retire_print_operation(broker, operation, PrintPhase::unknown);
        return std::unexpected(fail_print_operation(broker, operation, error));
    };
    auto key = recorded_print_key(*operation);
    if (!key)
        co_return fail(key.error());
    {
        auto state = operation->state.lock();
        if (!state)
            co_return fail(print_error_message(PrintErrorCode::invalidRequest));
        auto& s = **state;
        if (!is_current_print_operation(*broker, *operation) || s.phase != PrintPhase::prepared || s.presentation_requested
            || s.ticket != ticket) {
            state->release();
            co_return fail(print_error_message(PrintErrorCode::invalidRequest));
        }
        s.presentation_requested = true;
        s.may_have_submitted = true;
        s.phase = PrintPhase::presenting;
        s.ticket.reset();
    }
    PrintHostRequest request = PrintPresentRequest { std::string(ticket), *key };
    auto answer = co_await ios_print_wait_task(broker, operation, std::move(request));
    if (!answer)
        co_return fail(answer.error());
    auto presentation = read_presentation(*answer);
    if (!presentation || presentation->version != 1 || presentation->key != *key || !presentation->accepted)
        co_return fail(print_error_message(PrintErrorCode::invalidResponse));
    auto snapshot = print_status_snapshot(*broker, *operation);
    if (!snapshot)
        co_return fail(snapshot.error());
    co_return snapshot;
}

// Errors answered once the operation was found carry its may-have-submitted flag.
framework::Answer found_answer(PrintOperationHandle const& operation, StepResult const& result)
{
    if (!result)
        return print_error_answer(with_may_have_submitted(*operation, result.error()));
    return status_answer(result);
}

// The one further text of prepare (the document, read in place) and of present.
std::expected<std::string_view, std::string> further_text(framework::InPlaceArgs& values, std::string_view key)
{
    auto text = values.large_string(key);
    if (!text)
        return text;
    if (auto unescaped = values.unescaped())
        return *unescaped;
    return text;
}
std::expected<std::string, std::string> further_text(framework::CommandArgs& values, std::string_view key)
{
    return values.string(key);
}

using TextStep = asio::awaitable<StepResult> (*)(PrintCall const&, PrintOperationHandle const&, std::string_view);

// Prepare and present need the host and an operation the broker knows; `key`
// names their one further argument.
template <class Args>
asio::awaitable<framework::Answer> step_on_found(framework::Invoke const& call, Args& values, std::string_view key, TextStep step)
{
    framework::CommandArgs args(call);
    auto print = read_print_call(args, values, Generation::present);
    if (!print)
        co_return framework::error_message(print.error());
    auto text = further_text(values, key);
    if (!text)
        co_return framework::error_message(text.error());
    if (auto checked = gate_and_version(call, *print); !checked)
        co_return print_error_answer(checked.error());
    if (auto supported = probe_print_supported(*print->broker); !supported)
        co_return print_error_answer(supported.error());
    auto operation = find_print_operation(*print->broker, print->operation_id, print->generation);
    if (!operation)
        co_return print_error_answer(operation.error());
    co_return found_answer(*operation, co_await step(*print, *operation, *text));
}

// Cancel never waits for a running step.
asio::awaitable<StepResult> cancel_step(PrintCall const& print, PrintOperationHandle const& operation)
{
    retire_print_operation(print.broker, operation, PrintPhase::cancelled);
    co_return print_status_snapshot(*print.broker, *operation);
}

// Status and cancel answer an operation the broker does not know, once the host
// could be asked, as unknown: a job may have been submitted.
asio::awaitable<framework::Answer> step_or_unknown(framework::Invoke const& call,
    asio::awaitable<StepResult> (*step)(PrintCall const&, PrintOperationHandle const&))
{
    framework::CommandArgs args(call);
    auto print = read_print_call(args, args, Generation::present);
    if (!print)
        co_return framework::error_message(print.error());
    if (auto checked = gate_and_version(call, *print); !checked)
        co_return print_error_answer(checked.error());
    auto operation = find_print_operation(*print->broker, print->operation_id, print->generation);
    if (!operation) {
        if (auto supported = probe_print_supported(*print->broker); !supported)
            co_return print_error_answer(supported.error());
        co_return status_answer(unknown_print_status(print->operation_id, print->generation));
    }
    co_return found_answer(*operation, co_await step(*print, *operation));
}

} // namespace

asio::awaitable<framework::Answer> native_ios_print_capabilities(framework::Invoke& call)
{
    framework::CommandArgs args(call);
    auto read = broker_kit::read_call<PrintBrokerHandle>(args, "state");
    if (!read)
        co_return framework::error_message(read.error());
    if (auto gate = check_print_window(read->window.get(), app_identifier(call)); !gate)
        co_return print_error_answer(gate.error());
    auto& broker = **read->state;
    PrintHandoffCapabilities capabilities { .teacher_beta_enabled = true };
    if (broker.host_bridge_enabled()) {
        capabilities.implemented = print_host(broker).has_value();
        capabilities.supported = probe_print_supported(broker).has_value();
    }
    co_return framework::json_answer(write_print_capabilities(capabilities));
}

asio::awaitable<framework::Answer> native_ios_print_begin(framework::Invoke& call)
{
    framework::CommandArgs args(call);
    auto print = read_print_call(args, args, Generation::absent);
    if (!print)
        co_return framework::error_message(print.error());
    auto const& broker = print->broker;
    if (auto gate = check_print_window(*print->window, app_identifier(call)); !gate)
        co_return print_error_answer(gate.error());
    if (print->version != 1)
        co_return print_error_answer(print_error_message(PrintErrorCode::invalidRequest));
    if (auto supported = probe_print_supported(*broker); !supported)
        co_return print_error_answer(supported.error());
    auto id = parse_print_id(print->operation_id);
    if (!id)
        co_return print_error_answer(id.error());
    auto executor = co_await asio::this_coro::executor;
    if (!executor)
        co_return print_error_answer(print_error_message(PrintErrorCode::unavailable));
    auto begin = mobile_wait::ClaimedFlag::claim(broker->begin_active());
    if (!begin)
        co_return print_error_answer(print_error_message(PrintErrorCode::busy));
    if (broker->host_call_flags()->is_set(mobile_wait::HostCallFlag::hostCall))
        co_return print_error_answer(print_error_message(PrintErrorCode::busy));
    {
        auto current = broker->current().lock();
        if (!current)
            co_return print_error_answer(print_error_message(PrintErrorCode::invalidRequest));
        auto const& live = **current;
        if (live && live->active.load() && !mobile_wait::deadline_has_passed(live->deadline, broker->clock()))
            co_return print_error_answer(print_error_message(PrintErrorCode::busy));
    }

    auto const lifetime = std::chrono::nanoseconds(print_operation_lifetime);
    auto const start = broker->clock().now();
    auto const reading = broker->host_clock().reading();
    if (!reading || *reading == 0)
        co_return print_error_answer(print_error_message(PrintErrorCode::unavailable));
    auto const elapsed = broker->clock().now().since(start);
    if (elapsed > lifetime)
        co_return print_error_answer(print_error_message(PrintErrorCode::expired));
    auto const remaining = static_cast<std::uint64_t>((lifetime - elapsed).count());
    if (*reading > std::numeric_limits<std::uint64_t>::max() - remaining)
        co_return print_error_answer(print_error_message(PrintErrorCode::invalidRequest));
    auto const monotonic_deadline = *reading + remaining;

    auto operation = std::make_shared<PrintHandoffOperation>(start.plus(lifetime), mobile_wait::new_stop_signal().first, *id,
        monotonic_deadline, *reading, broker->services().executor_or(executor));
    auto failed = [&](PrintError error) {
        retire_print_operation(broker, operation, PrintPhase::failed);
        return print_error_answer(with_may_have_submitted(*operation, error));
    };
    if (auto installed = install_print_operation(broker, operation); !installed)
        co_return failed(installed.error());

    auto const generation = mobile_wait::draw_v4_uuid(broker->random());
    auto const deadline_text = std::to_string(monotonic_deadline);
    // Named first: GCC 12 destroys a braced temporary inside co_await twice.
    PrintHostRequest request = PrintBeginRequest { mobile_wait::canonical_text(*id), mobile_wait::canonical_text(generation), deadline_text };
    auto answer = co_await ios_print_wait_task(broker, operation, std::move(request));
    if (!answer)
        co_return failed(answer.error());
    auto reservation = read_reservation(*answer);
    if (!reservation || reservation->version != 1 || reservation->key.operation_id != *id
        || reservation->deadline_monotonic_nanoseconds != deadline_text)
        co_return failed(print_error_message(PrintErrorCode::invalidResponse));
    auto left = check_print_operation(*broker, *operation);
    if (!left)
        co_return failed(left.error());
    if (*left == 0)
        co_return failed(print_error_message(PrintErrorCode::expired));
    co_return framework::json_answer(write_begin_receipt(BeginReceipt { reservation->key, *left }));
}

asio::awaitable<framework::Answer> native_ios_print_prepare(framework::Invoke& call)
{
    constexpr std::string_view document_key = "contentBase64";
    framework::InPlaceArgs values(call, document_key);
    co_return co_await step_on_found(call, values, document_key, &prepare_step);
}

asio::awaitable<framework::Answer> native_ios_print_status(framework::Invoke& call)
{
    co_return co_await step_or_unknown(call, &status_step);
}

asio::awaitable<framework::Answer> native_ios_print_present(framework::Invoke& call)
{
    framework::CommandArgs values(call);
    co_return co_await step_on_found(call, values, "ticket", &present_step);
}

asio::awaitable<framework::Answer> native_ios_print_cancel(framework::Invoke& call)
{
    co_return co_await step_or_unknown(call, &cancel_step);
}

} // namespace core::print_ios
