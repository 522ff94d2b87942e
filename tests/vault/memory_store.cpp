/*
 * Gives the vault tests a new credential store in memory on each call.
 */
#include "platform/credential_store_memory.hpp"
#include "vault_fixture.hpp"

namespace vault_tests {

std::shared_ptr<platform::CredentialStore> make_test_store() { return std::make_shared<platform::MemoryCredentialStore>(); }

} // namespace vault_tests
