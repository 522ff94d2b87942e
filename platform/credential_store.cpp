/*
 * Checks the arguments of the public credential calls and passes only accepted ones to the
 * backend's *_impl methods; a refused call returns invalid_parameter without reaching the backend.
 * It also builds the single-block credentials a backend can hand out and releases them in free, so
 * the two must agree on how that memory is obtained.
 */
#include "platform/credential_store.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

namespace platform {

namespace {

// Building a view from a null pointer is undefined, so an absent text becomes an empty one.
std::u16string_view text_of(char16_t const* text)
{
    return text ? std::u16string_view(text) : std::u16string_view();
}

} // namespace

std::expected<Credential*, CredentialError> CredentialStore::read(
    char16_t const* target_name, CredentialType type, std::uint32_t flags)
{
    if (!target_name || type != CredentialType::generic || flags != 0)
        return std::unexpected(CredentialError::invalid_parameter);
    return read_impl(target_name);
}

std::expected<void, CredentialError> CredentialStore::write(Credential const& credential, std::uint32_t flags)
{
    // An empty target name is refused here, whereas read and remove refuse only a null one.
    if (!credential.target_name || *credential.target_name == u'\0' || credential.type != CredentialType::generic
        || flags != 0 || credential.flags != 0)
        return std::unexpected(CredentialError::invalid_parameter);
    // A blob of 2560 bytes passes and one of 2561 does not. A null blob pointer is accepted as
    // long as the size is 0.
    if (credential.credential_blob_size > max_credential_blob_size
        || (credential.credential_blob_size > 0 && !credential.credential_blob))
        return std::unexpected(CredentialError::invalid_parameter);
    // The enum has a fixed underlying type, so a caller can cast in a value such as 0 or 4; those
    // land in the default branch.
    switch (credential.persist) {
    case CredentialPersist::session:
    case CredentialPersist::local_machine:
    case CredentialPersist::enterprise:
        break;
    default:
        return std::unexpected(CredentialError::invalid_parameter);
    }
    std::span<std::uint8_t const> blob(credential.credential_blob, credential.credential_blob_size);
    return write_impl(credential.target_name, text_of(credential.user_name), blob, credential.persist);
}

std::expected<void, CredentialError> CredentialStore::remove(
    char16_t const* target_name, CredentialType type, std::uint32_t flags)
{
    if (!target_name || type != CredentialType::generic || flags != 0)
        return std::unexpected(CredentialError::invalid_parameter);
    return remove_impl(target_name);
}

void CredentialStore::free(Credential* credential)
{
    if (!credential)
        return;
    // The hook reads the record and its blob, so it has to run before the destructor and the
    // release.
    on_free(*credential);
    credential->~Credential();
    // Matches the malloc in allocate_credential; delete would be wrong for this memory.
    std::free(credential);
}

// Lays out record, target name, user name and blob in that order. For target "ab", an empty user
// name and 3 blob bytes, that is sizeof(Credential) + 6 + 2 + 3. The blob comes last because its
// length may be odd, which would misalign a UTF-16 text behind it.
Credential* CredentialStore::allocate_credential(std::u16string_view target_name, std::u16string_view user_name,
    std::span<std::uint8_t const> blob, CredentialPersist persist)
{
    std::size_t const target_bytes = (target_name.size() + 1) * sizeof(char16_t);
    std::size_t const user_bytes = (user_name.size() + 1) * sizeof(char16_t);
    std::size_t const size = sizeof(Credential) + target_bytes + user_bytes + blob.size();
    auto* memory = static_cast<std::uint8_t*>(std::malloc(size));
    if (!memory)
        throw std::bad_alloc();

    auto* target = reinterpret_cast<char16_t*>(memory + sizeof(Credential));
    std::memcpy(target, target_name.data(), target_name.size() * sizeof(char16_t));
    // The views carry no terminator and malloc does not clear memory, so the NUL is written
    // explicitly.
    target[target_name.size()] = u'\0';
    auto* user = reinterpret_cast<char16_t*>(memory + sizeof(Credential) + target_bytes);
    std::memcpy(user, user_name.data(), user_name.size() * sizeof(char16_t));
    user[user_name.size()] = u'\0';
    auto* bytes = memory + sizeof(Credential) + target_bytes + user_bytes;
    if (!blob.empty())
        std::memcpy(bytes, blob.data(), blob.size());

    // The record sits at the start of the block, so its address is also the one free releases.
    auto* credential = new (memory) Credential {};
    credential->type = CredentialType::generic;
    credential->target_name = target;
    credential->user_name = user;
    credential->persist = persist;
    credential->credential_blob_size = static_cast<std::uint32_t>(blob.size());
    credential->credential_blob = blob.empty() ? nullptr : bytes;
    return credential;
}

} // namespace platform
