/*
 * Turns a photo host's answers into the stored state of an operation and hands callers a receipt
 * of that state. Activation and status queries both build a host request and pass it to
 * sync_photo_status, which waits for the reply, checks its phase, key, mode and files, folds it
 * into the locked state and takes a snapshot. Phases may repeat or move up in rank but not go
 * back, and a terminal phase closes the operation. An error other than busy on that path retires
 * the operation as failed.
 */
#include "core/native_photos/photo_broker.hpp"

#include <algorithm>

namespace core::photos {

namespace {

std::unexpected<PhotoError> refuse(PhotoErrorCode code) { return std::unexpected(photo_error(code)); }

using StatusResult = std::expected<PhotoStatusReceipt, PhotoError>;

// The files of a ready answer: 1 to maxPages, each valid, no ticket or index twice,
// the batch within the mode's byte limit. Any other phase carries none.
std::expected<void, PhotoError> check_reported_files(std::vector<PhotoFile>& files, PhotoPhase phase, PhotoMode mode)
{
    if (phase != PhotoPhase::ready) {
        if (!files.empty())
            return refuse(PhotoErrorCode::invalidResponse);
        return {};
    }
    auto const limits = photo_mode_limits(mode);
    // The limit is inclusive: exactly max_pages files pass, one more is refused. A ready answer
    // without files is refused too.
    if (files.empty() || files.size() > limits.max_pages)
        return refuse(PhotoErrorCode::invalidResponse);
    std::uint64_t batch = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (auto checked = check_photo_file(files[i], mode); !checked)
            return checked;
        // Compares with the files before this one, so a duplicate is caught at its second
        // occurrence; for the first file the span is empty.
        auto const earlier = std::span(files).first(i);
        if (std::ranges::any_of(earlier, [&](PhotoFile const& f) { return f.ticket == files[i].ticket; })
            || std::ranges::any_of(earlier, [&](PhotoFile const& f) { return f.index == files[i].index; }))
            return refuse(PhotoErrorCode::invalidResponse);
        // Each file is at most 12 MiB and there are at most 20, so the sum cannot wrap.
        batch += files[i].byte_length;
        if (batch > limits.max_batch_bytes)
            return refuse(PhotoErrorCode::invalidResponse);
    }
    return {};
}

// Folds the reported phase and files into the operation's state.
std::expected<void, PhotoError> fold_status(PhotoOperation& operation, PhotoPhase phase, std::vector<PhotoFile>& files)
{
    // The lock is held to the end, so the comparison with the stored phase and the write of the
    // new one cannot be split by another holder of the state.
    auto state = operation.state.lock();
    if (!state)
        return refuse(PhotoErrorCode::invalidRequest);
    auto& stored = **state;
    // An equal rank passes, which lets a repeated status poll report the same phase again. Once
    // the stored phase is terminal, even a repeat is refused.
    if (photo_phase_is_terminal(stored.phase) || photo_phase_rank(phase) < photo_phase_rank(stored.phase))
        return refuse(PhotoErrorCode::invalidResponse);
    // Consumed needs an earlier ready answer whose list has since been emptied. An answer in a
    // phase other than ready empties it, because it carries no files; a jump from a stored ready
    // list straight to consumed is refused.
    if (phase == PhotoPhase::consumed) {
        if (!stored.files_delivered || !stored.files.empty())
            return refuse(PhotoErrorCode::invalidResponse);
    } else if (phase == PhotoPhase::ready) {
        if (!stored.files_delivered) {
            // The first ready answer fixes the order: index must equal position, so indexes 0, 1,
            // 2 pass and 1, 0 is refused. Later ready answers must match this stored list in
            // length, order and content as photo_files_equal judges it.
            for (std::size_t i = 0; i < files.size(); ++i)
                if (files[i].index != i)
                    return refuse(PhotoErrorCode::invalidResponse);
            stored.files_delivered = true;
        } else if (!std::ranges::equal(files, stored.files, photo_files_equal)) {
            return refuse(PhotoErrorCode::invalidResponse);
        }
    }
    stored.phase = phase;
    stored.files = std::move(files);
    if (photo_phase_is_terminal(phase)) {
        // Closed before the stop is signalled, so whoever the signal wakes already finds the
        // operation no longer open.
        operation.open.store(false);
        operation.stop_signal.stop();
    }
    return {};
}

asio::awaitable<StatusResult> sync_steps(PhotoBrokerHandle broker, PhotoOperationHandle operation, PhotoHostRequest request)
{
    // Read before the request is moved into the host call below.
    bool const activating = std::holds_alternative<photo_request::Activate>(request);
    auto outcome = co_await photo_host_call(broker, operation, std::move(request), broker->services().timings.wait_task);
    if (!outcome)
        co_return std::unexpected(std::move(outcome.error()));
    auto* reply = std::get_if<photo_reply::StatusReply>(&*outcome);
    if (!reply)
        co_return refuse(PhotoErrorCode::invalidResponse);
    // A phase above the table is refused before anything looks it up.
    auto const phase = photo_phase_from_host(reply->phase);
    // An activation has to take the operation out of reserved, so that phase is a valid reply to a
    // status request but not to an activation.
    if (!phase || (activating && *phase == PhotoPhase::reserved))
        co_return refuse(PhotoErrorCode::invalidResponse);
    auto key = parse_photo_key(reply->operation_id, reply->generation);
    if (!key)
        co_return std::unexpected(std::move(key.error()));
    auto recorded = recorded_photo_key(*operation);
    if (!recorded)
        co_return std::unexpected(std::move(recorded.error()));
    // A well-formed key is not enough: a reply naming another operation or generation must not be
    // folded into this one.
    if (*key != *recorded)
        co_return refuse(PhotoErrorCode::invalidResponse);
    if (photo_phase_refused_by_mode(*phase, broker->mode))
        co_return refuse(PhotoErrorCode::invalidResponse);
    if (auto files = check_reported_files(reply->files, *phase, broker->mode); !files)
        co_return std::unexpected(std::move(files.error()));
    // The operation may have ended or been replaced while the coroutine was suspended, so its
    // standing is checked again after the wait and before the state is written.
    if (!photo_operation_is_current(*broker, operation))
        co_return refuse(PhotoErrorCode::cancelled);
    if (auto folded = fold_status(*operation, *phase, reply->files); !folded)
        co_return std::unexpected(std::move(folded.error()));
    // Answers from the stored state, not from the reply, whose files fold_status has moved away.
    // The state lock is taken anew here, since fold_status released it on return.
    co_return photo_status_snapshot(*operation);
}

} // namespace

// Copies the receipt under the state lock, so phase and files belong together. Files are included
// for ready alone; other phases answer with an empty list.
std::expected<PhotoStatusReceipt, PhotoError> photo_status_snapshot(PhotoOperation& operation)
{
    auto key = recorded_photo_key(operation);
    if (!key)
        return std::unexpected(key.error());
    auto state = operation.state.lock();
    if (!state)
        return refuse(PhotoErrorCode::invalidRequest);
    PhotoStatusReceipt receipt { *key, (*state)->phase, {} };
    if (receipt.phase == PhotoPhase::ready)
        receipt.files = (*state)->files;
    return receipt;
}

asio::awaitable<StatusResult> sync_photo_status(PhotoBrokerHandle broker, PhotoOperationHandle operation,
    PhotoHostRequest request)
{
    // Both handles are passed as copies because they are needed again below to retire the
    // operation.
    auto result = co_await sync_steps(broker, operation, std::move(request));
    // A refused answer cannot be repaired: the operation fails. Busy leaves it alone.
    if (!result && result.error().code != PhotoErrorCode::busy)
        retire_photo_operation(broker, operation, PhotoPhase::failed);
    co_return result;
}

// Starts a reserved operation. The refusals here return before sync_photo_status, so an unknown
// key or a wrong phase does not retire the operation.
asio::awaitable<StatusResult> activate_photo_operation(PhotoBrokerHandle broker, std::string operation_id,
    std::string generation)
{
    auto taken = claim_hosted_photo_operation(*broker, operation_id, generation);
    if (!taken)
        co_return std::unexpected(taken.error());
    auto const& operation = taken->operation;
    {
        // The scope releases the state lock before the coroutine suspends; fold_status has to take
        // the same lock when the reply arrives.
        auto state = operation->state.lock();
        if (!state)
            co_return refuse(PhotoErrorCode::invalidRequest);
        if ((*state)->phase != PhotoPhase::reserved)
            co_return refuse(PhotoErrorCode::invalidRequest);
    }
    auto key = recorded_photo_key(*operation);
    if (!key)
        co_return std::unexpected(key.error());
    // Named first: GCC 12 destroys a braced temporary of a co_await expression twice.
    PhotoHostRequest request = photo_request::Activate { *key };
    co_return co_await sync_photo_status(broker, operation, std::move(request));
}

// Answers from the host while the operation is current and the broker enabled, otherwise from the
// stored state.
asio::awaitable<StatusResult> photo_operation_status(PhotoBrokerHandle broker, std::string operation_id,
    std::string generation)
{
    auto claimed = claim_photo_operation(*broker, operation_id, generation);
    if (!claimed)
        co_return std::unexpected(claimed.error());
    auto const& operation = claimed->operation;
    if (!photo_operation_is_current(*broker, operation)) {
        // A finished operation still answers its last state.
        if (operation->open.load())
            retire_photo_operation(broker, operation, PhotoPhase::expired);
        co_return photo_status_snapshot(*operation);
    }
    // With the byte at 0 no host is asked, and the stored state is the whole answer.
    if (broker->enabled.load() != 0) {
        auto key = recorded_photo_key(*operation);
        if (!key)
            co_return std::unexpected(key.error());
        PhotoHostRequest request = photo_request::Status { *key };
        co_return co_await sync_photo_status(broker, operation, std::move(request));
    }
    co_return photo_status_snapshot(*operation);
}

} // namespace core::photos
