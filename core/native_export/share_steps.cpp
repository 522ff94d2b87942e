/*
 * Reads the share host's answers and applies the broker's share steps to an export operation. An
 * answer is parsed for its wire key and its may-have-shared flag, and it marks the operation only
 * when its key equals the recorded one. A step runs later through a callback that first checks
 * liveness, then changes the operation's state under its lock and reports the change through a
 * shared flag.
 */
#include "core/native_export/share_steps.hpp"

#include <utility>

namespace core::exporting {

std::optional<handoff::WireKey> read_share_key(simdjson::dom::element answer)
{
    simdjson::dom::object object;
    if (answer.get_object().get(object))
        return std::nullopt;
    std::uint64_t version = 0;
    std::string_view family;
    simdjson::dom::element key;
    // The order matters: each value is compared only after its own read succeeded. A missing
    // field, a wrong type such as version "1", or version 2 gives no key.
    if (object["version"].get_uint64().get(version) || version != 1 || object["family"].get_string().get(family)
        || family != share_family_name || object["key"].get(key))
        return std::nullopt;
    return handoff::read_wire_key(key);
}

namespace {

// The share answer's key and whether it says the data may have left; none when the
// text is no JSON.
struct ShareAnswerMarks {
    std::optional<handoff::WireKey> key;
    bool may_have_shared = false;
};

std::optional<ShareAnswerMarks> read_share_marks(std::string_view answer_json)
{
    // The parsed elements point into the parser's buffers, so both marks are read before it goes
    // out of scope.
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(answer_json.data(), answer_json.size()).get(root))
        return std::nullopt;
    bool said = false;
    simdjson::dom::object object;
    // JSON that is no object, such as [], still yields marks, with no key and the flag false; only
    // unparsable text yields none.
    if (!root.get_object().get(object)) {
        bool flag = false;
        said = !object["mayHaveShared"].get_bool().get(flag) && flag;
    }
    return ShareAnswerMarks { read_share_key(root), said };
}

// Marks the operation when the answer says the data may have left under its recorded key.
void note_marks(ExportOperation& operation, ShareAnswerMarks const& marks)
{
    if (!marks.may_have_shared || !marks.key)
        return;
    auto recorded = recorded_export_key(operation);
    // An answer with another key, or one that comes before a key is recorded, leaves the operation
    // untouched.
    if (!recorded || *recorded != *marks.key)
        return;
    auto state = operation.state.lock();
    if (!state)
        return;
    auto& s = **state;
    s.may_have = true;
    s.ticket.reset();
    if (!is_open_phase(s.phase))
        s.phase = ExportPhase::unknown;
}

} // namespace

void note_may_have_shared(ExportOperation& operation, std::string_view answer_json)
{
    if (operation.family != ExportFamily::sharing)
        return;
    if (auto marks = read_share_marks(answer_json))
        note_marks(operation, *marks);
}

void note_late_share_answer(ExportOperation& operation, std::string_view answer_json)
{
    if (operation.family != ExportFamily::sharing)
        return;
    auto marks = read_share_marks(answer_json);
    if (!marks)
        return;
    // Recording comes first because note_marks compares with the recorded key. Its result can be
    // ignored: note_marks reads the key again and decides by what is there.
    if (marks->key && marks->key->operation_id == operation.operation_id)
        (void)record_export_key(operation, *marks->key);
    note_marks(operation, *marks);
}

ShareStepCallback apply_share_step(std::weak_ptr<NativeExportBroker> broker, std::weak_ptr<ExportOperation> operation,
    ShareStep step, std::shared_ptr<std::atomic<bool>> committed)
{
    // The weak references let the broker or operation end while the host still holds the callback;
    // a call after that answers expired.
    return [broker = std::move(broker), operation = std::move(operation), step = std::move(step),
               committed = std::move(committed)]() -> std::expected<void, ExportError> {
        auto alive_broker = broker.lock();
        auto alive = operation.lock();
        if (!alive_broker || !alive)
            return std::unexpected(export_error(ExportErrorCode::expired));
        if (auto live = check_share_operation_live(*alive_broker, *alive); !live)
            return live;
        if (std::holds_alternative<ShareCheckStep>(step))
            return {};
        // The host may call back from inside a broker call; never wait for the lock.
        auto state = alive->state.try_lock();
        if (!state)
            return std::unexpected(export_error(state.error() == framework::TryLockRefusal::WouldBlock
                    ? ExportErrorCode::busy
                    : ExportErrorCode::invalidResponse));
        auto& s = **state;
        // Tested again under the lock, since the operation may have closed or run out after the
        // liveness check above.
        if (!alive->open.load() || mobile_wait::deadline_has_passed(alive->deadline, *alive_broker->services().clock))
            return std::unexpected(export_error(ExportErrorCode::expired));
        bool applied = false;
        if (auto const* prepared = std::get_if<SharePreparedStep>(&step)) {
            // Applies once: the first call moves reserved to preparing, so a repeated prepared
            // step finds the wrong phase and answers busy.
            applied = s.phase == ExportPhase::reserved && !s.claimed;
            if (applied) {
                s.expected_byte_length = prepared->byte_length;
                s.expected_digest = prepared->sha256;
                s.phase = ExportPhase::preparing;
            }
        } else if (auto const* present = std::get_if<SharePresentStep>(&step)) {
            applied = claim_ticket(s, present->ticket);
        }
        if (!applied)
            return std::unexpected(export_error(ExportErrorCode::busy));
        // Reached only after a change was made; refusals and the check-only step leave the flag as
        // it was.
        committed->store(true);
        return {};
    };
}

} // namespace core::exporting
