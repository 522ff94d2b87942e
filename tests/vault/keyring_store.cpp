/*
 * Gives the vault tests a system credential store under a fresh schema name.
 */
#include "keyring_names.hpp"
#include "vault_fixture.hpp"

namespace vault_tests {

std::shared_ptr<platform::CredentialStore> make_test_store()
{
    return platform::make_system_credential_store(unique_schema_name());
}

} // namespace vault_tests
