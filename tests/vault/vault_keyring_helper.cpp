// Runs one vault command in a process of its own against the user's keyring and
// writes the answer to standard output: helper SCHEMA COMMAND [JSON].
#include "vault_fixture.hpp"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    vault_tests::VaultApp app(platform::make_system_credential_store(argv[1]));
    auto const answer = vault_tests::outcome_of(app.call(argv[2], argc > 3 ? argv[3] : "{}"));
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    return 0;
}
