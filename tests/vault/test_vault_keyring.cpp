// What only the real keyring shows: a record outlives the process that wrote it,
// and without a reachable keyring the vault answers "locked".
#include "keyring_names.hpp"
#include "vault_fixture.hpp"

#include <nlohmann/json.hpp>

#include <cstring>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

using namespace vault_tests;

namespace {

// Runs the helper with the environment of this process, the session bus address
// replaced when one is given, and answers what it wrote.
std::string run_helper(std::string const& schema, std::string const& command, std::string const& json = "{}",
    std::optional<std::string> bus_address = std::nullopt)
{
    // These strings own the bytes that envp points into, so the vector must be complete before the
    // pointers are taken and must outlive the spawn. When an address is given, the inherited entry
    // is left out first, so that the name does not appear twice.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry)
        if (!bus_address || !std::string_view(*entry).starts_with("DBUS_SESSION_BUS_ADDRESS="))
            environment.emplace_back(*entry);
    if (bus_address)
        environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + *bus_address);
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    // The spawn call finds the end of both arrays by a null pointer, so envp and argv each need
    // one.
    envp.push_back(nullptr);

    std::string helper = QUILL_VAULT_KEYRING_HELPER;
    std::vector<std::string> arguments { helper, schema, command, json };
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0)
        return "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child writes its standard output into the pipe, while its standard error stays that of
    // the test.
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
    pid_t child = 0;
    int const spawned = posix_spawn(&child, helper.c_str(), &actions, nullptr, argv.data(), envp.data());
    // After the spawn the parent closes its own write end; while that stays open, the read loop
    // below would never see the end of the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    // The result is the error number itself, and zero means that the child was started.
    if (spawned != 0) {
        ::close(pipe_ends[0]);
        return "spawn failed";
    }
    std::string output;
    char buffer[4096];
    // The output is drained before waiting. In the opposite order, a helper that fills the pipe
    // would block on writing while the parent waits for it to exit.
    for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, static_cast<std::size_t>(got));
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Death by a signal and a nonzero exit both count as failure, and the text read so far is kept
    // to explain it.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "helper failed: " + output;
    return output;
}

} // namespace

// Four helper processes run in turn under one schema, so the record can reach the second only
// through the keyring. The deletion also removes the record, so the keyring is left without it.
TEST(VaultKeyring, a_record_written_by_one_process_is_read_by_the_next)
{
    std::string const schema = unique_schema_name();
    ASSERT_EQ(run_helper(schema, "vault_put", put_body("from-first-process", "用户", "school")), R"({"ok":true})");
    auto const answer = run_helper(schema, "vault_get");
    // With exceptions turned off, text that is not JSON gives a discarded value, which fails the
    // object check below and prints the raw answer.
    auto const parsed = nlohmann::json::parse(answer, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << answer;
    EXPECT_EQ(parsed["token"], "from-first-process");
    EXPECT_EQ(parsed["user_id"], "用户");
    EXPECT_EQ(run_helper(schema, "vault_delete"), R"({"ok":true,"existed":true})");
    EXPECT_EQ(run_helper(schema, "vault_status"), R"({"state":"absent","backend":"wincred"})");
}

// The bus address names a socket path that should not exist, so each command must answer "locked",
// and the status must not say "absent".
TEST(VaultKeyring, without_a_reachable_keyring_the_vault_is_locked)
{
    std::string const schema = unique_schema_name();
    std::string const nowhere = "unix:path=/nonexistent/quillarium-test-bus";
    EXPECT_EQ(run_helper(schema, "vault_status", "{}", nowhere), R"({"state":"locked","backend":"wincred"})");
    EXPECT_EQ(run_helper(schema, "vault_get", "{}", nowhere), R"(error:{"code":"locked"})");
    EXPECT_EQ(run_helper(schema, "vault_put", put_body("tok", "u", "s"), nowhere), R"(error:{"code":"locked"})");
    EXPECT_EQ(run_helper(schema, "vault_delete", "{}", nowhere), R"(error:{"code":"locked"})");
}
