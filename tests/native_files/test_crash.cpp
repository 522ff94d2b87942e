#include "files_fixture.hpp"

#include <chrono>
#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace files_test;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t document_size = 16 * 1024 * 1024;

struct Helper {
    pid_t pid = -1;
    int out = -1;
};

Helper start_helper(std::filesystem::path const& folder)
{
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        throw std::runtime_error("pipe");
    pid_t const pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fds[1], 1);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        auto const size = std::to_string(document_size);
        ::execl(QUILL_FILES_CRASH_HELPER, QUILL_FILES_CRASH_HELPER, folder.c_str(), size.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    return { pid, pipe_fds[0] };
}

// The next line the helper writes, or empty at its end.
std::string read_line(int fd)
{
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n')
        line.push_back(c);
    return line;
}

} // namespace

TEST(SaveCrash, a_killed_commit_never_leaves_a_partial_file_under_the_target_name)
{
    auto const expected = make_pdf(document_size);

    // One undisturbed run tells how long a commit takes here.
    std::chrono::nanoseconds commit_time {};
    {
        TemporaryFolder folder;
        auto helper = start_helper(folder.path());
        ASSERT_EQ(read_line(helper.out), "ready");
        auto const started = std::chrono::steady_clock::now();
        ASSERT_EQ(read_line(helper.out), "done");
        commit_time = std::chrono::steady_clock::now() - started;
        int status = 0;
        ::waitpid(helper.pid, &status, 0);
        ::close(helper.out);
        ASSERT_EQ(read_file(folder.path() / "crash.pdf"), expected);
    }

    int completed = 0;
    int absent = 0;
    // A loaded machine can make a commit outlast the measured time: past 1.2 times it, the
    // kills go on later until one commit has outlasted its kill.
    for (int step = 0; step <= 12 || (completed == 0 && step <= 60); ++step) {
        TemporaryFolder folder;
        auto helper = start_helper(folder.path());
        ASSERT_EQ(read_line(helper.out), "ready");
        std::this_thread::sleep_for(commit_time * step / 10);
        ::kill(helper.pid, SIGKILL);
        int status = 0;
        ::waitpid(helper.pid, &status, 0);
        ::close(helper.out);

        auto const target = folder.path() / "crash.pdf";
        if (std::filesystem::exists(target)) {
            EXPECT_EQ(read_file(target), expected) << "step " << step;
            ++completed;
        } else {
            ++absent;
        }
        for (auto const& name : folder.names())
            EXPECT_EQ(name, "crash.pdf") << "step " << step;
    }
    // Both outcomes happen across the steps (the last steps outlast the commit).
    EXPECT_GT(completed, 0);
    EXPECT_GT(absent, 0);
}
