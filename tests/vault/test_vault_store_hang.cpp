// A keyring that stops answering holds up the vault only: other task commands still
// answer and a store call that times out answers "locked".
#include "keyring_names.hpp"
#include "vault_fixture.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

using namespace vault_tests;
using namespace std::chrono_literals;

namespace {

struct Spawned {
    pid_t pid = -1;
    int out = -1; // the child's standard output, when asked for
};

// Starts `argv` with the variables of `environment` ("NAME=value") in place of the
// inherited ones of those names: a child reads the first of two entries of one name.
// `input` goes to its standard input.
Spawned spawn(std::vector<std::string> argv, std::vector<std::string> const& environment, std::string const& input,
    bool read_output)
{
    std::vector<std::string> env = environment;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view const inherited = *entry;
        std::string_view const name = inherited.substr(0, inherited.find('=') + 1);
        if (std::none_of(environment.begin(), environment.end(), [&](std::string const& own) { return own.starts_with(name); }))
            env.emplace_back(inherited);
    }
    std::vector<char*> envp;
    for (auto& entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& argument : argv)
        args.push_back(argument.data());
    args.push_back(nullptr);

    int in_pipe[2];
    int out_pipe[2];
    if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    if (read_output)
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    Spawned child;
    if (posix_spawnp(&child.pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
        child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    (void)!::write(in_pipe[1], input.data(), input.size());
    ::close(in_pipe[1]);
    if (read_output)
        child.out = out_pipe[0];
    else
        ::close(out_pipe[0]);
    return child;
}

void end(Spawned& child)
{
    if (child.pid <= 0)
        return;
    ::kill(child.pid, SIGCONT);
    ::kill(child.pid, SIGTERM);
    ::waitpid(child.pid, nullptr, 0);
    if (child.out >= 0)
        ::close(child.out);
    child.pid = -1;
}

// A session bus and an unlocked gnome-keyring of this test's own, so that stopping
// the daemon touches no other test. This process uses that bus from the start.
class OwnKeyring : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/quill-keyring-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_home = pattern;
        // The standard session bus without its service folders: a call must never
        // start another keyring by activation.
        auto const config = m_home / "bus.conf";
        {
            std::ifstream standard("/usr/share/dbus-1/session.conf");
            std::ofstream out(config);
            for (std::string line; std::getline(standard, line);)
                if (line.find("<standard_session_servicedirs") == std::string::npos)
                    out << line << '\n';
        }
        m_bus = spawn({ "dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1" }, {}, "", true);
        ASSERT_GT(m_bus.pid, 0);
        std::string address;
        char c;
        while (::read(m_bus.out, &c, 1) == 1 && c != '\n')
            address.push_back(c);
        ASSERT_FALSE(address.empty());
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        m_keyring = spawn({ "gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets" },
            { "XDG_RUNTIME_DIR=" + m_home.string(), "XDG_DATA_HOME=" + m_home.string() }, "ci-keyring", false);
        ASSERT_GT(m_keyring.pid, 0);
    }
    void TearDown() override
    {
        end(m_keyring);
        end(m_bus);
        std::error_code ignored;
        std::filesystem::remove_all(m_home, ignored);
    }

    Spawned m_keyring;

private:
    std::filesystem::path m_home;
    Spawned m_bus;
};

} // namespace

TEST_F(OwnKeyring, a_stopped_keyring_answers_locked_after_the_timeout_and_other_commands_answer_meanwhile)
{
    auto store = platform::make_system_credential_store(unique_schema_name(), 500ms);
    auto app = app_with_probe(store);
    // The daemon takes its name on the bus shortly after it starts; the bus tells
    // the waiter when it does.
    auto waiter = spawn({ "gdbus", "wait", "--session", "--timeout", "20", "org.freedesktop.secrets" }, {}, "", false);
    ASSERT_GT(waiter.pid, 0);
    int waited = 0;
    ASSERT_EQ(::waitpid(waiter.pid, &waited, 0), waiter.pid);
    ASSERT_TRUE(WIFEXITED(waited) && WEXITSTATUS(waited) == 0) << "the keyring never took its name on the bus";
    ASSERT_EQ(outcome_of(app.invoke("plugin:vault|vault_put", put_body("tok", "u", "s"))), R"({"ok":true})");

    ASSERT_EQ(::kill(m_keyring.pid, SIGSTOP), 0);
    std::vector<std::future<framework::Answer>> calls;
    for (unsigned i = 0; i <= framework::Runtime::default_worker_count(); ++i)
        calls.push_back(vault_call(app, "vault_status"));
    auto get = vault_call(app, "vault_get");

    EXPECT_EQ(outcome_of(app.invoke("probe")), "true");
    std::size_t answered = 0;
    for (auto const& call : calls)
        answered += is_ready(call) ? 1 : 0;
    EXPECT_LT(answered, calls.size() / 2) << "the probe waited for the store";

    for (auto& call : calls)
        EXPECT_EQ(outcome_of(call.get()), R"({"state":"locked","backend":"wincred"})");
    EXPECT_EQ(outcome_of(get.get()), R"(error:{"code":"locked"})");
}
