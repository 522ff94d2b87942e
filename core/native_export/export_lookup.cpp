/*
 * Resolves the id pair a command sends to the broker's one current operation, and can claim that
 * operation for the command. The lookups and the claim run through find_operation, which parses
 * the ids, copies the handle under the broker lock, then compares the recorded key under the key
 * lock. The version checks reach the lookup only for a wrong version, to fill in the error they
 * return anyway.
 */
#include "core/native_export/export_lookup.hpp"

#include <utility>

namespace core::exporting {

std::expected<mobile_wait::Uuid, ExportError> parse_export_id(std::string_view text)
{
    auto parsed = parse_operation_id(text);
    if (!parsed)
        return std::unexpected(export_error_of(parsed.error()));
    return *parsed;
}

std::expected<handoff::WireKey, ExportError> parse_export_key(std::string_view operation_id, std::string_view generation)
{
    auto id = parse_operation_id(operation_id);
    auto gen = parse_operation_id(generation);
    if (!id || !gen)
        return std::unexpected(export_error(ExportErrorCode::invalidResponse));
    return handoff::WireKey { *id, *gen };
}

// The may-have flag tells the misses apart. It is false for a malformed id or an operation with no
// recorded key yet, and true when well-formed ids meet no operation, another family or a different
// key. An unusable broker lock gives true, an unusable key lock false.
std::expected<ExportOperationHandle, LookupError> find_operation(NativeExportBroker& broker,
    std::string_view operation_id, std::string_view generation, ExportFamily family)
{
    auto const miss = [](bool may_have, LookupMiss kind = LookupMiss::not_found) {
        return std::unexpected(LookupError { invalid_request(may_have), kind });
    };
    auto id = parse_operation_id(operation_id);
    if (!id)
        return miss(false);
    auto gen = parse_operation_id(generation);
    if (!gen)
        return miss(false);
    ExportOperationHandle operation;
    {
        auto current = broker.state().lock();
        if (!current)
            return miss(true, LookupMiss::unusable);
        // The copied handle keeps the operation alive after the lock is released, even if the
        // broker replaces it meanwhile.
        operation = **current;
    }
    // The key lock is taken only after the broker lock is released.
    if (!operation || operation->family != family)
        return miss(true);
    {
        auto key = operation->key.lock();
        if (!key)
            return miss(false, LookupMiss::unusable);
        // Until the host's first matching answer records a key, no pair can find the operation.
        if (!**key)
            return miss(false);
        if ((**key)->operation_id != *id || (**key)->generation != *gen)
            return miss(true);
    }
    return operation;
}

// Drops the miss kind, so an unusable lock looks like any other invalidRequest here; callers that
// must tell them apart need find_operation.
std::expected<ExportOperationHandle, ExportError> find_export_operation(NativeExportBroker& broker,
    std::string_view operation_id, std::string_view generation, ExportFamily family)
{
    auto found = find_operation(broker, operation_id, generation, family);
    if (!found)
        return std::unexpected(found.error().error);
    return std::move(*found);
}

std::expected<void, ExportError> check_export_version(NativeExportBroker& broker, std::uint8_t version,
    std::string_view operation_id, std::string_view generation)
{
    if (version == 2)
        return {};
    // From here the result is an error in any case. Version 1 with the right pair yields
    // invalidRequest with that operation's may-have flag; with a wrong pair, the lookup's own
    // error.
    auto found = find_export_operation(broker, operation_id, generation, ExportFamily::exporting);
    if (!found)
        return std::unexpected(found.error());
    return std::unexpected(with_operation_may_have(**found, invalid_request()));
}

std::expected<void, ShareError> check_share_version(NativeExportBroker& broker, std::uint8_t version,
    std::string_view operation_id, std::string_view generation)
{
    if (version == 1)
        return {};
    auto found = find_export_operation(broker, operation_id, generation, ExportFamily::sharing);
    // With no operation to pass, the share error has no key and its ids encode as null.
    if (!found)
        return std::unexpected(to_share_error(found.error(), nullptr));
    return std::unexpected(to_share_error(invalid_request(), found->get()));
}

std::expected<ClaimedOperation, ClaimRefusal> claim_export_operation(NativeExportBroker& broker,
    std::string_view operation_id, std::string_view generation, ExportFamily family)
{
    auto found = find_export_operation(broker, operation_id, generation, family);
    if (!found)
        return std::unexpected(ClaimRefusal { found.error(), nullptr });
    // An operation already held by another command is refused as busy, not waited for. That
    // refusal carries the handle, while a failed lookup carries null, so the caller can tell which
    // operation was busy.
    auto busy = mobile_wait::ClaimedFlag::claim(*found, (*found)->busy);
    if (!busy)
        return std::unexpected(ClaimRefusal { export_error(ExportErrorCode::busy), std::move(*found) });
    return ClaimedOperation { std::move(*found), std::move(*busy) };
}

} // namespace core::exporting
