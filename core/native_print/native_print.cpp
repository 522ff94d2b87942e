/*
 * Answers the desktop print commands on a platform where printing is not enabled. Each command
 * first reads its arguments and checks the window through print_guard. Capabilities then reports
 * printing as unsupported, select and commit refuse, and cancel works on the broker's state under
 * its lock. The cancel answer leans towards caution: where a job may have been submitted, it says
 * unknown instead of claiming that nothing happened.
 */
#include "core/native_print/native_print.hpp"

#include "core/broker_kit/call_reader.hpp"
#include "core/broker_kit/document_limits.hpp"
#include "core/broker_kit/text_list.hpp"
#include "core/native_mobile_wait/operation_id.hpp"
#include "core/native_print/print_guard.hpp"
#include "framework/command_args.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace core::desktop_print {

namespace {

inline constexpr std::uint64_t max_pages = 1000;

// Writes compact JSON with keys in insertion order. Invalid UTF-8 is replaced in the output; the
// library's default handler would throw instead.
std::string dump(nlohmann::ordered_json const& record)
{
    return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Removing an operation always stops it first.
void stop_print_operation(PrintOperation& operation)
{
    operation.cancelled->store(true);
    operation.stop.stop();
}

// Alive means neither cancelled nor past its deadline; either one is enough to let
// cancel_print_operation clear the slot.
bool print_operation_alive(PrintOperation const& operation, platform::MonotonicClock const& clock)
{
    return !operation.cancelled->load() && !mobile_wait::deadline_has_passed(operation.deadline, clock);
}

// The print commands' guard, its refusal as the answer.
auto const print_guard
    = broker_kit::window_guard(check_print_main_window, [](std::string const& text) { return framework::error_message(text); });

// Both select and commit read every argument, check the window, and refuse.
template <std::size_t N>
framework::Answer refuse_print_job(framework::Invoke const& call, std::array<std::string_view, N> const& keys)
{
    // The arguments are read although the answer is a refusal either way, so a malformed call or a
    // wrong window gets its own error before the not-enabled text.
    framework::CommandArgs args(call);
    auto read = broker_kit::read_guarded_call<NativePrintBroker>(args, "state", keys, print_guard);
    if (!read)
        return read.error();
    return framework::error_message(print_text::not_enabled);
}

} // namespace

std::string_view cancel_status_text(CancelStatus status)
{
    switch (status) {
    case CancelStatus::cancelled:
        return "cancelled";
    case CancelStatus::unknown:
        return "unknown";
    // Leaves the switch for the shared return, which also gives a value outside the enumerators a
    // defined text.
    case CancelStatus::notFound:
        break;
    }
    return "not_found";
}

// Works in three steps: the current operation, the recent list, then the shape of the id. The
// caller must hold the state lock. For example, a live operation with this id and notSubmitted
// gives cancelled and false; with mayHaveSubmitted it gives unknown and true.
PrintCancelReceipt cancel_print_operation(PrintBrokerState& state, std::string_view operation_id,
    platform::MonotonicClock const& clock)
{
    if (state.current) {
        // Read before the stop below, which sets the cancelled flag and would make a live
        // operation look dead.
        bool const alive = print_operation_alive(*state.current, clock);
        // A dead operation is cleared whatever id was asked for; a live one is taken only when its
        // id matches.
        if (!alive || state.current->operation_id == operation_id) {
            PrintOperation taken = std::move(*state.current);
            state.current.reset();
            stop_print_operation(taken);
            // A dead operation gives no answer of its own, even if its id matches: the search goes
            // on in the recent list and then to the id's shape.
            if (alive)
                return taken.submission == PrintSubmission::mayHaveSubmitted
                    ? PrintCancelReceipt { CancelStatus::unknown, true }
                    : PrintCancelReceipt { CancelStatus::cancelled, false };
        }
    }
    auto const recent = std::ranges::find(state.recent, operation_id, &RecentPrintOperation::operation_id);
    if (recent != state.recent.end())
        return recent->may_have_submitted ? PrintCancelReceipt { CancelStatus::unknown, true }
                                          : PrintCancelReceipt { CancelStatus::notFound, false };
    // An operation the broker no longer knows may still have submitted a job.
    if (mobile_wait::is_v4_operation_id(operation_id))
        return { CancelStatus::unknown, true };
    // An id that is neither recorded nor of the v4 shape is reported as not found, with no job
    // submitted.
    return { CancelStatus::notFound, false };
}

// Needs no broker state, just the window check, because the record is built from constants.
framework::Answer native_print_capabilities(framework::Invoke& call)
{
    framework::CommandArgs args(call);
    if (auto window = broker_kit::read_guarded_window(args, print_guard); !window)
        return window.error();

    nlohmann::ordered_json record;
    record["platform"] = "unsupported";
    record["supported"] = false;
    record["maxPdfBytes"] = broker_kit::max_document_bytes;
    record["maxPages"] = max_pages;
    constexpr std::array<std::string_view, 2> limitations { print_text::not_enabled, print_text::system_print_only };
    record["limitations"] = broker_kit::encode_text_list(limitations);
    return framework::json_answer(dump(record));
}

asio::awaitable<framework::Answer> native_select_print_settings(framework::Invoke& call)
{
    co_return refuse_print_job(call, std::array<std::string_view, 4> { "operationId", "title", "contentBase64", "sha256" });
}

asio::awaitable<framework::Answer> native_commit_print(framework::Invoke& call)
{
    co_return refuse_print_job(call, std::array<std::string_view, 2> { "operationId", "ticket" });
}

framework::Answer native_cancel_print(framework::Invoke& call)
{
    framework::CommandArgs args(call);
    auto read = broker_kit::read_guarded_call<NativePrintBroker>(
        args, "state", std::array<std::string_view, 1> { "operationId" }, print_guard);
    if (!read)
        return read.error();
    auto& broker = *read->state;

    // Declared outside the lock's scope so the JSON is built after the state has been released.
    PrintCancelReceipt receipt;
    {
        auto locked = broker.state().lock();
        if (!locked)
            return framework::error_message(print_text::state_unusable);
        // The key array holds operationId alone, so its text is at index 0.
        receipt = cancel_print_operation(**locked, read->texts[0], broker.clock());
    }
    nlohmann::ordered_json record;
    record["status"] = cancel_status_text(receipt.status);
    record["mayHaveSubmitted"] = receipt.may_have_submitted;
    return framework::json_answer(dump(record));
}

} // namespace core::desktop_print
