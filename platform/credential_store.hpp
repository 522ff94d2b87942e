#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// The codes the Windows credential functions leave for GetLastError, with their
// Win32 values, so that code above this layer maps exactly what the system reports.
enum class CredentialError : std::uint32_t {
    access_denied = 5,            // ERROR_ACCESS_DENIED
    invalid_parameter = 87,       // ERROR_INVALID_PARAMETER
    not_found = 1168,             // ERROR_NOT_FOUND
    no_such_logon_session = 1312, // ERROR_NO_SUCH_LOGON_SESSION
    internal_error = 1359,        // ERROR_INTERNAL_ERROR
};

enum class CredentialType : std::uint32_t { generic = 1 };                              // CRED_TYPE_GENERIC
enum class CredentialPersist : std::uint32_t { session = 1, local_machine = 2, enterprise = 3 }; // CRED_PERSIST_*

// CRED_MAX_CREDENTIAL_BLOB_SIZE.
inline constexpr std::size_t max_credential_blob_size = 2560;

// CREDENTIALW field for field. Texts are NUL-terminated UTF-16.
struct Credential {
    std::uint32_t flags = 0;
    CredentialType type = CredentialType::generic;
    char16_t const* target_name = nullptr;
    char16_t const* comment = nullptr;
    std::uint64_t last_written = 0;
    std::uint32_t credential_blob_size = 0;
    std::uint8_t* credential_blob = nullptr;
    CredentialPersist persist = CredentialPersist::local_machine;
    std::uint32_t attribute_count = 0;
    void* attributes = nullptr;
    char16_t const* target_alias = nullptr;
    char16_t const* user_name = nullptr;
};

// The credential store as CredReadW, CredWriteW, CredDeleteW and CredFree offer it,
// limited to generic credentials by target name. The public calls check their
// arguments as the system does and then call the backend's *_impl.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // CredReadW. The credential belongs to the store until it is passed to free().
    std::expected<Credential*, CredentialError> read(char16_t const* target_name, CredentialType type, std::uint32_t flags);
    // CredWriteW: creates the credential or replaces the one with the same target
    // name and type.
    std::expected<void, CredentialError> write(Credential const& credential, std::uint32_t flags);
    // CredDeleteW.
    std::expected<void, CredentialError> remove(char16_t const* target_name, CredentialType type, std::uint32_t flags);
    // CredFree. Like the system's, it releases the memory without clearing it.
    void free(Credential* credential);

protected:
    struct StoredCredential {
        std::u16string user_name;
        CredentialPersist persist = CredentialPersist::local_machine;
    };

    virtual std::expected<Credential*, CredentialError> read_impl(std::u16string_view target_name) = 0;
    virtual std::expected<void, CredentialError> write_impl(std::u16string_view target_name,
        std::u16string_view user_name, std::span<std::uint8_t const> blob, CredentialPersist persist)
        = 0;
    virtual std::expected<void, CredentialError> remove_impl(std::u16string_view target_name) = 0;
    // Sees a credential just before its memory is released.
    virtual void on_free(Credential const&) { }

    // One allocation holding the record, its texts and a copy of the blob, as the
    // system hands a credential out.
    static Credential* allocate_credential(std::u16string_view target_name, std::u16string_view user_name,
        std::span<std::uint8_t const> blob, CredentialPersist persist);
};

// The user's system credential store: on Linux the Secret Service (libsecret), one
// secret per target name in the default collection, the user name as an attribute.
// A store without a reachable or unlockable keyring, or one that does not answer a
// call within `call_timeout`, answers no_such_logon_session; a refused unlock prompt
// answers access_denied (the prompt waits for the user as long as it takes).
// `schema_name` keeps separate sets of credentials apart (tests use their own).
inline constexpr std::string_view default_credential_schema = "com.murvo.quillarium.Credential";
// D-Bus's own default for a method call.
inline constexpr std::chrono::milliseconds default_credential_call_timeout { 25'000 };
std::shared_ptr<CredentialStore> make_system_credential_store(std::string schema_name = std::string(default_credential_schema),
    std::chrono::milliseconds call_timeout = default_credential_call_timeout);

} // namespace platform
