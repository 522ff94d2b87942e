#pragma once

#include "platform/credential_store.hpp"
#include "vault/vault_backend.hpp"

#include <memory>

namespace vault {

// The record as one generic credential of the user's credential store, for the
// local machine, with the record's JSON text as the secret bytes.
class WincredBackend final : public VaultBackend {
public:
    // The store stands in for the system's credential functions; the backend keeps
    // no state of its own.
    explicit WincredBackend(std::shared_ptr<platform::CredentialStore> store);

    std::uint8_t kind() const override { return static_cast<std::uint8_t>(VaultBackendKind::wincred); }
    std::expected<std::optional<SecretBytes>, VaultBackendError> read(VaultConfig const& config) override;
    std::expected<void, VaultBackendError> write(VaultConfig const& config, std::span<std::uint8_t const> bytes) override;
    std::expected<bool, VaultBackendError> remove(VaultConfig const& config) override;

private:
    std::shared_ptr<platform::CredentialStore> m_store;
};

// identifier|environment|role.
std::string target_name(VaultConfig const& config);

} // namespace vault
