/*
 * Keeps the scan broker's current session and a bounded queue of recent statuses, and answers the
 * scan commands from them. Begin, prepare and commit read their arguments and end in a refusal,
 * while status, cancel and read-result work on the state under the broker lock. A session leaves
 * the current slot through one retirement routine, which closes it, records its status and queues
 * its discovery for retirement. That last part runs when the broker is unlocked, never while its
 * lock is held. Lookups expire an overdue session first, so callers see it as a recent entry and
 * not as current.
 */
#include "core/native_lan/scan_bridge.hpp"

#include "codec/base64.hpp"
#include "codec/sha256.hpp"
#include "core/broker_kit/call_reader.hpp"
#include "core/broker_kit/document_limits.hpp"
#include "core/broker_kit/text_list.hpp"
#include "core/native_lan/lan_guard.hpp"
#include "core/native_lan/lan_ids.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace core::lan {

namespace {

constexpr std::array<std::string_view, 15> scan_error_words {
    "UNSUPPORTED", "INVALID_OPERATION", "INVALID_ENDPOINT", "INVALID_CAPABILITIES", "UNSUPPORTED_PROFILE",
    "INVALID_DPI", "INVALID_IMAGE", "INVALID_RESPONSE", "RESPONSE_TOO_LARGE", "CAPABILITIES_CHANGED", "CANCELLED",
    "TIMEOUT", "TRANSPORT", "UNKNOWN", "BUSY",
};
// Pins the table's size to the last code, BUSY. The order of the words is not checked and has to
// follow the enum by hand.
static_assert(scan_error_words.size() == static_cast<std::size_t>(ScanErrorCode::BUSY) + 1);

constexpr ScanError invalid_operation { ScanErrorCode::INVALID_OPERATION, false };
constexpr ScanError job_may_have_started { ScanErrorCode::UNKNOWN, true };

framework::Answer scan_refusal(ScanError const& error) { return framework::error_answer(encode_scan_error(error)); }

// The label guard of the scan commands that answer from the broker.
std::expected<void, framework::Answer> scan_label_guard(framework::Window const& window)
{
    if (!scan_window_guard(window))
        return std::unexpected(scan_refusal(invalid_operation));
    return {};
}

// The answer for a pair with no record. The job flag is true because nothing kept here can rule
// out that a job was started.
ScanReceipt unknown_status(std::string_view operation_id, std::string_view generation)
{
    return ScanReceipt { std::string(operation_id), std::string(generation), ScanPhase::unknown, true };
}

ScanReceipt status_from_entry(RecentScanStatus const& entry)
{
    // The flag is read at lookup time, not when the entry was made, so a job start noted after the
    // retirement still shows in later answers.
    if (!entry.job_may_have_started->load())
        return entry.status;
    auto status = entry.status;
    // Once a job may have started, completed is the one phase that still stands. An entry recorded
    // with any other phase is reported as unknown with the flag true.
    status.phase = status.phase == ScanPhase::completed ? ScanPhase::completed : ScanPhase::unknown;
    status.job_may_have_started = true;
    return status;
}

bool is_current_pair(ScanBrokerState const& state, std::string_view operation_id, std::string_view generation)
{
    return state.current && state.current->session->operation_id == operation_id
        && state.current->session->generation == generation;
}

// The current session when it has the pair, else the newest recent entry that has
// it; the queue is searched in place, nothing is taken out of it.
std::optional<ScanReceipt> look_up_scan_session(
    LockedScanBroker& locked, std::string_view operation_id, std::string_view generation)
{
    // The current session's status is computed for this moment, while a recent entry keeps the
    // phase it had when it was retired.
    if (is_current_pair(*locked, operation_id, generation))
        return scan_session_status(*locked->current->session, locked.now());
    for (auto entry = locked->recent.rbegin(); entry != locked->recent.rend(); ++entry)
        if (entry->status.operation_id == operation_id && entry->status.generation == generation)
            return status_from_entry(*entry);
    return std::nullopt;
}

} // namespace

std::string_view scan_error_word(ScanErrorCode code) { return scan_error_words.at(static_cast<std::size_t>(code)); }

std::string encode_scan_error(ScanError const& error)
{
    nlohmann::ordered_json out;
    out["code"] = scan_error_word(error.code);
    out["jobMayHaveStarted"] = error.job_may_have_started;
    return out.dump();
}

std::string encode_scan_receipt(ScanReceipt const& receipt)
{
    nlohmann::ordered_json out;
    out["operationId"] = receipt.operation_id;
    out["generation"] = receipt.generation;
    out["status"] = scan_phase_text(receipt.phase);
    out["jobMayHaveStarted"] = receipt.job_may_have_started;
    return out.dump();
}

std::string encode_image_bytes(ImageBytes const& image)
{
    nlohmann::ordered_json out;
    out["operationId"] = image.operation_id;
    out["generation"] = image.generation;
    out["resultTicket"] = image.result_ticket;
    out["sha256"] = image.sha256;
    // This is the count of raw image bytes, not the length of the base64 text: 3 bytes are
    // reported as 3 although they encode to 4 characters.
    out["byteLength"] = image.byte_length;
    out["mimeType"] = "image/jpeg";
    out["base64"] = image.base64;
    return out.dump();
}

// Keeps the discovery session alive in the owed list until unlock. A null pointer is ignored, so a
// scan without a discovery can pass its empty one.
void LockedScanBroker::retire_scopes_after_unlock(std::shared_ptr<DiscoverySession> discovery)
{
    if (discovery)
        m_owed_retirements.push_back(std::move(discovery));
}

void LockedScanBroker::unlock()
{
    // The lock is released first, because retiring scopes starts waits that must not hold up other
    // users of the broker. Taking the list out before the loop means a later unlock does not
    // repeat these retirements.
    m_guard.release();
    auto owed = std::exchange(m_owed_retirements, {});
    for (auto& discovery : owed)
        retire_lan_scopes(discovery->scopes());
}

std::expected<LockedScanBroker, ScanError> lock_scan_broker(NativeScanBroker& broker)
{
    auto guard = broker.state().lock();
    // A lock that cannot be taken is reported as INVALID_OPERATION with the job flag false, the
    // same error that malformed ids get.
    if (!guard)
        return std::unexpected(invalid_operation);
    return LockedScanBroker(broker, std::move(*guard));
}

// Moves the current session into the recent queue. The broker must be locked, and the discovery's
// scopes are retired only once it is unlocked.
void retire_scan_session(LockedScanBroker& locked, std::shared_ptr<ScanSession> const& session)
{
    // Compares the session object itself, not its ids, so a caller holding an older session cannot
    // retire its successor, and retiring the same one twice does nothing.
    if (!locked->current || locked->current->session != session)
        return;
    CurrentScanSession taken = std::move(*locked->current);
    locked->current.reset();
    taken.pending.reset();
    close_scan_session(*taken.session);
    locked.retire_scopes_after_unlock(std::move(taken.discovery));
    // The status is taken after the close, so the entry records the closed session. It also takes
    // the session's own job flag, which is how a later change reaches status_from_entry.
    locked->recent.push_back(
        RecentScanStatus { scan_session_status(*taken.session, locked.now()), taken.session->job_may_have_started });
    // The oldest entries go first. A pair that has been dropped is then answered like one never
    // seen: unknown, with the job flag true.
    while (locked->recent.size() > recent_scan_statuses_kept)
        locked->recent.pop_front();
}

void expire_scan_session_if_due(LockedScanBroker& locked)
{
    if (!locked->current)
        return;
    auto const now = locked.now();
    auto const& current = *locked->current;
    // Either a passed deadline or a session no longer live is enough. The pointer is copied
    // because the retirement moves out of and clears the slot that this reference points into.
    if (mobile_wait::deadline_has_passed(current.deadline, now) || !scan_session_is_live(*current.session, now))
        retire_scan_session(locked, std::shared_ptr<ScanSession>(current.session));
}

std::expected<ScanReceipt, ScanError> find_scan_session(
    LockedScanBroker& locked, std::string_view operation_id, std::string_view generation)
{
    if (!is_canonical_v4_uuid(operation_id) || !is_canonical_v4_uuid(generation))
        return std::unexpected(invalid_operation);
    // Expiring first makes an overdue session answer from its recent entry. Without it, the lookup
    // would still treat that session as current.
    expire_scan_session_if_due(locked);
    return look_up_scan_session(locked, operation_id, generation)
        .value_or(unknown_status(operation_id, generation));
}

namespace {

constexpr std::array<std::string_view, 3> scan_limitations {
    "单页 Platen/JPEG 候选；真实扫描提交保持关闭",
    "不支持 ADF、双面、TLS、IPv6 或自动重试",
    "不会上传、注册学校设备或声称取消了硬件作业",
};

// Each feature flag is false, in line with begin, prepare and commit, which end in a refusal.
nlohmann::ordered_json scan_capabilities()
{
    nlohmann::ordered_json out;
    out["platform"] = broker_kit::platform_word;
    out["prepareImplemented"] = false;
    out["supported"] = false;
    out["hardwareValidated"] = false;
    out["limitations"] = broker_kit::encode_text_list(scan_limitations);
    return out;
}

framework::Answer receipt_answer(std::expected<ScanReceipt, ScanError> const& receipt)
{
    if (!receipt)
        return scan_refusal(receipt.error());
    return framework::json_answer(encode_scan_receipt(*receipt));
}

// The commands that would hand a step to the scan party: the foreground guard
// decides between a cancel and the platform's refusal.
framework::Answer answer_without_scan_party(framework::Window const& window)
{
    // Neither refusal sets the job flag, since no step has been handed to a party. A window out of
    // the foreground gets CANCELLED even though the platform would have refused anyway.
    if (!check_scan_window(window))
        return scan_refusal(ScanError { ScanErrorCode::CANCELLED, false });
    return scan_refusal(ScanError { ScanErrorCode::UNSUPPORTED, false });
}

} // namespace

framework::Answer native_scan_capabilities(framework::Invoke& call)
{
    framework::CommandArgs args(call);
    if (auto window = broker_kit::read_guarded_window(args, scan_label_guard); !window)
        return window.error();
    return framework::json_answer(scan_capabilities().dump());
}

framework::Answer native_scan_begin(framework::Invoke& call)
{
    framework::CommandArgs args(call);
    auto window = args.window();
    if (!window)
        return framework::error_message(window.error());
    // The broker is taken for its argument error alone. Reading it here makes a missing broker
    // show up before a missing "lan" state or text.
    if (auto broker = args.state<ScanBrokerHandle>("broker"); !broker)
        return framework::error_message(broker.error());
    auto read = broker_kit::read_call<NativeLanBroker>(
        args, "lan", std::array<std::string_view, 4> { "operationId", "discoveryOperationId", "discoveryGeneration", "ticket" });
    if (!read)
        return framework::error_message(read.error());
    // The window guard comes after the arguments, so an argument error wins over CANCELLED. The
    // ids and the ticket are not validated.
    return answer_without_scan_party(window->get());
}

asio::awaitable<framework::Answer> native_scan_prepare(framework::Invoke& call)
{
    framework::CommandArgs args(call);
    auto read = broker_kit::read_call<ScanBrokerHandle>(args, "broker", std::array<std::string_view, 2> { "operationId", "generation" });
    if (!read)
        co_return framework::error_message(read.error());
    // An absent "preferredDpi" is none; any other value must be a number.
    if (auto dpi = args.optional_unsigned_integer("preferredDpi"); !dpi)
        co_return framework::error_message(dpi.error());
    co_return answer_without_scan_party(read->window.get());
}

asio::awaitable<framework::Answer> native_scan_commit(framework::Invoke& call)
{
    framework::CommandArgs args(call);
    auto read = broker_kit::read_call<ScanBrokerHandle>(
        args, "broker", std::array<std::string_view, 3> { "operationId", "generation", "prepareTicket" });
    if (!read)
        co_return framework::error_message(read.error());
    co_return answer_without_scan_party(read->window.get());
}

namespace {

// Holds a share of the session, so the object stays valid for the later identity check even if
// another call retires it while the lock is free.
struct TakenResult {
    std::shared_ptr<ScanSession> session;
    ScanResult result;
};

// The read's checks, in their order; on success the result leaves the session for good.
std::optional<TakenResult> take_readable_result(LockedScanBroker& locked, framework::Window const& window,
    std::string_view operation_id, std::string_view generation, std::string_view result_ticket)
{
    // Each failed check returns before anything is changed, so a read with a wrong ticket or from
    // a background window leaves the result available for a correct one.
    if (!check_scan_window(window) || !is_canonical_v4_uuid(result_ticket))
        return std::nullopt;
    if (!is_current_pair(*locked, operation_id, generation))
        return std::nullopt;
    auto& current = *locked->current;
    if (current.result_taken || !current.result || current.result->ticket != result_ticket)
        return std::nullopt;
    TakenResult taken { current.session, std::move(*current.result) };
    // Moving from an optional leaves it engaged with a moved-from value, so it has to be reset.
    // The taken mark then refuses a second read of this session.
    current.result.reset();
    current.result_taken = true;
    return taken;
}

// Chooses the error after a failed read. With well-formed ids, a pair that has no record or may
// have started a job gives UNKNOWN with the flag true; a known pair without a job gives
// INVALID_OPERATION with the flag false.
ScanError read_failure(LockedScanBroker& locked, std::string_view operation_id, std::string_view generation)
{
    if (!is_canonical_v4_uuid(operation_id) || !is_canonical_v4_uuid(generation))
        return invalid_operation;
    auto const found = look_up_scan_session(locked, operation_id, generation);
    if (!found || found->job_may_have_started)
        return job_may_have_started;
    return invalid_operation;
}

} // namespace

framework::Answer native_scan_read_result(framework::Invoke& call)
{
    framework::CommandArgs args(call);
    auto read = broker_kit::read_guarded_call<ScanBrokerHandle>(
        args, "broker", std::array<std::string_view, 3> { "operationId", "generation", "resultTicket" }, scan_label_guard);
    if (!read)
        return read.error();
    auto const& window = read->window.get();
    auto const& [operation_id, generation, result_ticket] = read->texts;
    NativeScanBroker& broker = **read->state;

    // Lives outside the locked block so that the base64 encoding, whose cost grows with the image,
    // runs without holding the broker lock.
    std::optional<TakenResult> taken;
    {
        auto locked = lock_scan_broker(broker);
        if (!locked)
            return scan_refusal(locked.error());
        // Runs before the take, so a result whose session is past its deadline can no longer be
        // read.
        expire_scan_session_if_due(*locked);
        taken = take_readable_result(*locked, window, operation_id, generation, result_ticket);
        if (!taken)
            return scan_refusal(read_failure(*locked, operation_id, generation));
    }

    // The result has left the session, so it is answered whatever happens meanwhile;
    // the session is retired only if it is still the same live current one.
    std::string base64 = codec::encode_base64(taken->result.bytes);
    // The lock was free during the encoding, so the state is examined afresh. If it cannot be
    // taken again, the retirement is skipped and the image is still answered.
    if (auto locked = lock_scan_broker(broker)) {
        auto const now = locked->now();
        auto const& current = (*locked)->current;
        // An overdue session is left for the next call that runs the expiry. If another session
        // has become current, retire_scan_session finds a different object and does nothing.
        if (current && !mobile_wait::deadline_has_passed(current->deadline, now) && scan_session_is_live(*taken->session, now))
            retire_scan_session(*locked, taken->session);
    }
    // Encoding did not consume the bytes, so their size is still the image's length here.
    return framework::json_answer(encode_image_bytes(ImageBytes { operation_id, generation, result_ticket,
        std::move(taken->result.sha256), taken->result.bytes.size(), std::move(base64) }));
}

namespace {

enum class RetireFirst : bool { no, yes };

// Status and cancel: a cancel retires the matching current session, then both look
// the pair up and answer what they find.
framework::Answer answer_scan_pair(framework::Invoke& call, RetireFirst retire_first)
{
    framework::CommandArgs args(call);
    auto read = broker_kit::read_guarded_call<ScanBrokerHandle>(
        args, "broker", std::array<std::string_view, 2> { "operationId", "generation" }, scan_label_guard);
    if (!read)
        return read.error();
    auto const& [operation_id, generation] = read->texts;
    // A cancel checks the ids before it compares or retires anything. A status request gets the
    // same refusal from find_scan_session.
    if (retire_first == RetireFirst::yes && (!is_canonical_v4_uuid(operation_id) || !is_canonical_v4_uuid(generation)))
        return scan_refusal(invalid_operation);
    auto locked = lock_scan_broker(**read->state);
    if (!locked)
        return scan_refusal(locked.error());
    // After the retirement the pair is the newest recent entry, so the lookup below answers from
    // there. Cancelling again retires nothing and reads the same entry while it is kept. The
    // pointer is copied because its slot is about to be cleared.
    if (retire_first == RetireFirst::yes && is_current_pair(**locked, operation_id, generation))
        retire_scan_session(*locked, std::shared_ptr<ScanSession>((*locked)->current->session));
    auto receipt = find_scan_session(*locked, operation_id, generation);
    // The receipt is a value of its own, so the broker can be unlocked and the owed scope
    // retirements run before the answer is encoded.
    locked->unlock();
    return receipt_answer(receipt);
}

} // namespace

framework::Answer native_scan_status(framework::Invoke& call) { return answer_scan_pair(call, RetireFirst::no); }

framework::Answer native_scan_cancel(framework::Invoke& call) { return answer_scan_pair(call, RetireFirst::yes); }

} // namespace core::lan
