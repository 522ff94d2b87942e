/*
 * Delivers one image of a ready operation in return for its ticket. A read claims the operation,
 * claims the ticket, asks the host, compares the reply with the claimed file and then settles by
 * removing that file. The operation's state is locked while claiming and again while settling, but
 * not during the host call, so settling checks phase, currency and file once more. Once the host
 * has been asked, a failed check retires the operation and answers resultLost.
 */
#include "core/native_photos/photo_broker.hpp"

#include <algorithm>

namespace core::photos {

namespace {

std::unexpected<PhotoError> refuse(PhotoErrorCode code) { return std::unexpected(photo_error(code)); }

using ReadResult = std::expected<PhotoReadReceipt, PhotoError>;

// Hands the ticket to this read: the file it names, copied, with the ticket marked
// as used. Not current: none, and `expired` is set.
std::expected<PhotoFile, PhotoError> claim_ticket(PhotoBroker& broker, PhotoOperationHandle const& operation,
    std::string const& ticket, bool& expired)
{
    auto state = operation->state.lock();
    if (!state)
        return refuse(PhotoErrorCode::invalidRequest);
    auto& stored = **state;
    // Tested before the currency check, so a used ticket answers invalidRequest even when the
    // operation has expired as well.
    if (stored.phase != PhotoPhase::ready || stored.read_tickets.contains(ticket))
        return refuse(PhotoErrorCode::invalidRequest);
    if (!photo_operation_is_current(broker, operation)) {
        // Only reported here: the caller retires the operation after this function has let go of
        // the state.
        expired = true;
        return refuse(PhotoErrorCode::expired);
    }
    auto const file = std::ranges::find(stored.files, ticket, &PhotoFile::ticket);
    if (file == stored.files.end())
        return refuse(PhotoErrorCode::invalidRequest);
    // Marked before the host is asked, so the same ticket is refused from now on whether or not
    // the host ever delivers. The file itself stays in the list until settle_read.
    stored.read_tickets.insert(ticket);
    return *file;
}

// Everything the host's read answer must be: its own key, the very file that was
// claimed, and content that is that file's bytes.
bool read_reply_matches(PhotoBroker& broker, PhotoOperationHandle const& operation, PhotoHostOutcome const& outcome,
    PhotoFile const& claimed)
{
    if (!outcome)
        return false;
    // A reply of another kind, such as a StatusReply, counts as no match.
    auto const* reply = std::get_if<photo_reply::ReadReply>(&*outcome);
    if (!reply)
        return false;
    auto key = parse_photo_key(reply->operation_id, reply->generation);
    auto recorded = recorded_photo_key(*operation);
    if (!key || !recorded || *key != *recorded)
        return false;
    // A copy, because check_photo_file rewrites the ticket in canonical form; without that step a
    // host's capitals would make equal files differ.
    auto file = reply->file;
    if (!check_photo_file(file, broker.mode) || !photo_files_equal(file, claimed))
        return false;
    {
        // The broker has one decode buffer for its reads, so the lock covers the whole content
        // check and is released before the currency check.
        std::lock_guard scratch(broker.content_scratch_mutex);
        if (!photo_content_matches(claimed, reply->content_base64, broker.content_scratch))
            return false;
    }
    // Asked last, since the operation may have lapsed during the host call or the decoding.
    return photo_operation_is_current(broker, operation);
}

// Removes the read file; the last one consumes the operation. Answers the key.
std::expected<PhotoKey, PhotoError> settle_read(PhotoBroker& broker, PhotoOperationHandle const& operation,
    PhotoFile const& claimed)
{
    auto state = operation->state.lock();
    if (!state || !photo_operation_is_current(broker, operation))
        return refuse(PhotoErrorCode::resultLost);
    auto& stored = **state;
    // Compares the whole record, so a file that was removed or altered during the host call is not
    // settled.
    if (stored.phase != PhotoPhase::ready || std::ranges::find(stored.files, claimed) == stored.files.end())
        return refuse(PhotoErrorCode::resultLost);
    std::erase_if(stored.files, [&](PhotoFile const& f) { return f.ticket == claimed.ticket; });
    // With two files, the first read leaves one and the phase stays ready; the second empties the
    // list, marks the operation consumed, closes it and signals stop.
    if (stored.files.empty()) {
        stored.phase = PhotoPhase::consumed;
        operation->open.store(false);
        operation->stop_signal.stop();
    }
    auto key = recorded_photo_key(*operation);
    if (!key)
        return refuse(PhotoErrorCode::resultLost);
    return *key;
}

} // namespace

asio::awaitable<ReadResult> read_photo_file(PhotoBrokerHandle broker, std::string operation_id, std::string generation,
    std::string ticket)
{
    auto taken = claim_hosted_photo_operation(*broker, operation_id, generation);
    if (!taken)
        co_return std::unexpected(taken.error());
    auto const& operation = taken->operation;
    if (!photo_operation_is_current(*broker, operation)) {
        retire_photo_operation(broker, operation, PhotoPhase::expired);
        co_return refuse(PhotoErrorCode::expired);
    }
    auto ticket_id = parse_photo_operation_id(ticket);
    if (!ticket_id)
        co_return std::unexpected(ticket_id.error());
    // claim_ticket compares tickets as text, so a ticket sent in capitals must be brought to
    // canonical form first.
    auto const canonical_ticket = mobile_wait::canonical_text(*ticket_id);
    // Stands before the claim, so a read refused as busy does not use up its ticket.
    if (broker->host_call_flags()->is_set(mobile_wait::HostCallFlag::hostCall))
        co_return refuse(PhotoErrorCode::busy);
    bool expired = false;
    auto claimed = claim_ticket(*broker, operation, canonical_ticket, expired);
    if (!claimed) {
        if (expired)
            retire_photo_operation(broker, operation, PhotoPhase::expired);
        co_return std::unexpected(claimed.error());
    }
    auto key = recorded_photo_key(*operation);
    if (!key)
        co_return std::unexpected(key.error());

    // Named first: GCC 12 destroys a braced temporary of a co_await expression twice.
    PhotoHostRequest request = photo_request::Read { canonical_ticket, *key };
    auto outcome = co_await photo_host_call(broker, operation, std::move(request), broker->timings.read_call);
    // Starts as a failure, so a reply that does not match and a refused settlement take the same
    // way out.
    std::expected<PhotoKey, PhotoError> settled = refuse(PhotoErrorCode::resultLost);
    if (read_reply_matches(*broker, operation, outcome, *claimed))
        settled = settle_read(*broker, operation, *claimed);
    if (!settled) {
        // The image is lost with the operation; its ticket stays used.
        retire_photo_operation(broker, operation, PhotoPhase::failed);
        co_return refuse(PhotoErrorCode::resultLost);
    }
    // Cannot throw: `settled` holds a key only after read_reply_matches found a ReadReply in the
    // outcome.
    auto& reply = std::get<photo_reply::ReadReply>(*outcome);
    co_return PhotoReadReceipt { *settled, std::move(*claimed), std::move(reply.content_base64) };
}

} // namespace core::photos
