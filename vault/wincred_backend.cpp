/*
 * Keeps the vault's record as one credential, found by a target name that is rebuilt from the
 * config on each call. Reading, writing and removing go straight to the store, and its errors are
 * narrowed to the few kinds the vault tells apart. A missing credential is an ordinary result when
 * reading or removing, not an error.
 */
#include "vault/wincred_backend.hpp"

#include "codec/utf8.hpp"

#include <string.h>

namespace vault {

namespace {

using platform::CredentialError;

// NUL-terminated UTF-16 of UTF-8 text; the input is valid UTF-8 (identifiers and
// roles come from fixed tables or the application's configuration).
std::u16string to_wide(std::string_view text)
{
    std::u16string wide;
    // UTF-16 never takes more units than UTF-8 takes bytes, so this is always enough.
    wide.reserve(text.size() + 1);
    codec::for_each_code_point(text, [&](char32_t code) {
        if (code >= 0x10000) {
            // Splits a code point beyond 16 bits into a surrogate pair: U+1F600 leaves 0xF600,
            // whose top bits give 0xD83D and low ten bits 0xDE00.
            code -= 0x10000;
            wide.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            wide.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            wide.push_back(static_cast<char16_t>(code));
        }
        return true;
    });
    return wide;
}

// The target name in the form the system call takes; the UTF-8 form goes right away.
std::u16string wide_target_name(VaultConfig const& config)
{
    std::string utf8 = target_name(config);
    return to_wide(utf8);
}

// Callers handle not_found before coming here, as it would otherwise turn into failed. The choice
// of locked matters beyond the answer: it makes the store thread refuse the jobs queued behind.
VaultBackendError kind_of(CredentialError error)
{
    switch (error) {
    case CredentialError::no_such_logon_session:
        return VaultBackendError::locked;
    case CredentialError::access_denied:
        return VaultBackendError::denied;
    default:
        return VaultBackendError::failed;
    }
}

} // namespace

// For example "app|prod|teacher". Records are found by this exact text, so a change to its form
// leaves those already stored out of reach.
std::string target_name(VaultConfig const& config)
{
    std::string name;
    name.reserve(config.identifier.size() + config.environment.size() + config.role.size() + 2);
    name.append(config.identifier).append("|").append(config.environment).append("|").append(config.role);
    return name;
}

WincredBackend::WincredBackend(std::shared_ptr<platform::CredentialStore> store)
    : m_store(std::move(store))
{
}

std::expected<std::optional<SecretBytes>, VaultBackendError> WincredBackend::read(VaultConfig const& config)
{
    auto const target = wide_target_name(config);
    auto credential = m_store->read(target.c_str(), platform::CredentialType::generic, 0);
    if (!credential) {
        if (credential.error() == CredentialError::not_found)
            return std::optional<SecretBytes>();
        return std::unexpected(kind_of(credential.error()));
    }
    platform::Credential* const found = *credential;
    // An empty credential is reported as corrupt rather than absent, upon which the vault's status
    // and get remove it.
    if (!found->credential_blob || found->credential_blob_size == 0) {
        m_store->free(found);
        return std::unexpected(VaultBackendError::corrupt);
    }
    SecretBytes bytes(std::span<std::uint8_t const>(found->credential_blob, found->credential_blob_size));
    // The order matters: copy the bytes out, clear the store's buffer while it is still allocated,
    // then free it.
    explicit_bzero(found->credential_blob, found->credential_blob_size);
    m_store->free(found);
    return std::optional<SecretBytes>(std::move(bytes));
}

std::expected<void, VaultBackendError> WincredBackend::write(VaultConfig const& config, std::span<std::uint8_t const> bytes)
{
    // Checked before the size is narrowed to 32 bits below.
    if (bytes.size() > platform::max_credential_blob_size)
        return std::unexpected(VaultBackendError::failed);

    // The credential only points at these two strings and at the caller's bytes, so all must stay
    // alive until the write returns.
    auto const target = wide_target_name(config);
    auto const user_name = to_wide(config.role);
    platform::Credential credential;
    credential.flags = 0;
    credential.type = platform::CredentialType::generic;
    credential.target_name = target.c_str();
    credential.comment = nullptr;
    credential.last_written = 0;
    credential.credential_blob_size = static_cast<std::uint32_t>(bytes.size());
    credential.credential_blob = const_cast<std::uint8_t*>(bytes.data());
    credential.persist = platform::CredentialPersist::local_machine;
    credential.attribute_count = 0;
    credential.attributes = nullptr;
    credential.target_alias = nullptr;
    credential.user_name = user_name.c_str();

    if (auto written = m_store->write(credential, 0); !written)
        return std::unexpected(kind_of(written.error()));
    return {};
}

std::expected<bool, VaultBackendError> WincredBackend::remove(VaultConfig const& config)
{
    auto const target = wide_target_name(config);
    auto removed = m_store->remove(target.c_str(), platform::CredentialType::generic, 0);
    if (!removed) {
        // Removing twice is therefore no error: the second call answers false.
        if (removed.error() == CredentialError::not_found)
            return false;
        return std::unexpected(kind_of(removed.error()));
    }
    return true;
}

} // namespace vault
