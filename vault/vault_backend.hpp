#pragma once

#include "vault/secret_buffer.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vault {

// Where the record lives in the store: the application identifier, a fixed
// environment word and the role the identifier maps to.
struct VaultConfig {
    std::string identifier;
    std::string_view environment = "prod";
    std::string_view role;
};

enum class VaultBackendError : std::uint8_t {
    locked = 0,  // the store is not available to this logon session
    denied = 1,  // access to the store was refused
    corrupt = 2, // a credential exists but holds no bytes
    failed = 3,  // any other failure, or bytes over the backend's size limit
};

// Indexes into the backend names of the status answer.
enum class VaultBackendKind : std::uint8_t {
    keychain = 0,
    wincred = 1,
    android_keystore = 2,
    secret_service = 3,
    encrypted_file = 4,
};

// The store the vault keeps its record in.
class VaultBackend {
public:
    virtual ~VaultBackend() = default;

    virtual std::uint8_t kind() const = 0;
    // Nothing stored, or the stored bytes.
    virtual std::expected<std::optional<SecretBytes>, VaultBackendError> read(VaultConfig const& config) = 0;
    // The caller owns the bytes and wipes them afterwards.
    virtual std::expected<void, VaultBackendError> write(VaultConfig const& config, std::span<std::uint8_t const> bytes) = 0;
    // `delete`: whether a record existed.
    virtual std::expected<bool, VaultBackendError> remove(VaultConfig const& config) = 0;
};

} // namespace vault
