/*
 * Checks what happens to other file commands while a commit sits inside its flush with the broker
 * lock held. HeldCommit blocks the flush through a hook of the file-system double, the test sends
 * further calls, and release lets the commit finish so that they can be served. The tests look at
 * two things: that neither the main loop nor the workers are tied up by the waiting calls, and
 * that these are served and answered in the order they came. Shell records answers as they arrive
 * where that order matters.
 */
#include "files_fixture.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>

using namespace files_test;
using namespace std::chrono_literals;
using framework::testing::outcome_of;
using platform::SaveStep;

namespace {

bool ready(std::future<Answer>& answer, std::chrono::milliseconds within = 0ms)
{
    return answer.wait_for(within) == std::future_status::ready;
}

// What reaches the shell, in the order it comes: each call's label and answer.
class Shell {
public:
    // A resolver that records `label`; `before` runs first, on the answering thread.
    framework::Resolver resolver(std::string label, std::function<void()> before = {})
    {
        return framework::Resolver([this, label = std::move(label), before = std::move(before)](Answer answer) {
            // Runs outside the mutex, so an answer held here does not stop a later one from being
            // recorded; that is how an overtaking answer would show.
            if (before)
                before();
            std::lock_guard lock(m_mutex);
            m_answers.push_back(label + " " + framework::testing::outcome_of(answer));
            m_changed.notify_all();
        });
    }

    // The first `count` answers, once they have come.
    std::vector<std::string> first(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        // After 10 s the wait gives up and a shorter list is returned, so a lost answer fails the
        // comparison instead of hanging the test.
        m_changed.wait_for(lock, 10s, [&] { return m_answers.size() >= count; });
        return { m_answers.begin(), m_answers.begin() + static_cast<std::ptrdiff_t>(std::min(count, m_answers.size())) };
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_answers;
};

struct Delivery {
    std::string command;
    Json request;
    framework::Resolver resolver;
};

} // namespace

// A commit holds the broker lock through all its file work. Here the file-system
// double holds the commit inside its flush until the test lets it go.
class HeldCommit : public FilesTest {
protected:
    struct Operation {
        std::string id;
        std::string generation;
    };

    // Starts a commit and answers once it is inside its flush, holding the lock.
    // `release` then lets the flush go on, or end by an exception when `poison`.
    Operation hold_a_commit(bool poison = false)
    {
        // A save only creates new files, so each commit gets its own name, held1.pdf, then
        // held2.pdf.
        auto [id, generation, ticket] = select(folder.path() / ("held" + std::to_string(++m_saves) + ".pdf"));
        // A promise can be fulfilled only once, and some tests hold a commit several times in one
        // run.
        m_entered = {};
        m_released = {};
        // The hook runs inside the commit. It reaches m_entered through a pointer and keeps its
        // own shared future, so release needs only m_released.
        files->before(SaveStep::Flush, [this, poison, entered = &m_entered, released = m_released.get_future().share()] {
            entered->set_value();
            released.wait();
            if (poison)
                throw std::runtime_error("the disk went away");
        });
        Json request = args(id, generation);
        request["ticket"] = ticket;
        request["contentBase64"] = codec::encode_base64(make_pdf(4000));
        m_commit = app->invoke_async("native_commit_save", framework::JsonPayload { request.dump() });
        m_entered.get_future().wait();
        return { id, generation };
    }

    std::future<Answer> send(std::string const& command, Json const& request)
    {
        return app->invoke_async(command, framework::JsonPayload { request.dump() });
    }

    // Delivers the calls in one turn of the main loop, as the web view delivers a
    // burst of calls, and answers once that turn is over.
    void deliver_at_once(std::vector<Delivery> calls)
    {
        // The posted task refers to these locals, which works because this function blocks until
        // it is done. Called on the main thread it would wait for itself.
        std::promise<void> delivered;
        app->app().main_thread().post([this, &calls, &delivered] {
            for (auto& call : calls)
                app->app().invoke(framework::Webview { "main", app->window("main"), "quillarium://localhost/index.html" },
                    call.command, framework::JsonPayload { call.request.dump() }, {}, std::move(call.resolver));
            delivered.set_value();
        });
        delivered.get_future().wait();
    }

    // Lets the held commit go on and answers its answer.
    Answer release()
    {
        // The flush must be let go before the commit's answer is awaited, or both sides wait for
        // each other. The double is reset last, once the hook has finished.
        m_released.set_value();
        auto answer = m_commit.get();
        files->reset();
        return answer;
    }

    // Whether a command that takes no lock answers while the commit is held; it is
    // sent after `held`, so the delivering thread is then through with that call.
    bool delivering_thread_free()
    {
        auto unrelated = send("native_print_capabilities", Json::object());
        return ready(unrelated, 10s) && framework::testing::json_of(unrelated.get());
    }

private:
    int m_saves = 0;
    std::promise<void> m_entered;
    std::promise<void> m_released;
    std::future<Answer> m_commit;
};

TEST_F(HeldCommit, an_inline_file_call_waits_off_the_delivering_thread_and_answers_as_it_would_have)
{
    // Request and answer are functions, as the held id and generation exist only once the commit
    // has been started. Cancel answers false because the successful commit has ended the operation
    // by then.
    struct {
        char const* command;
        std::function<Json(Operation const&)> request;
        std::function<std::string(Operation const&)> answer;
    } const cases[] = {
        { "native_begin_file_operation", [](Operation const&) { return Json { { "operationId", "0a1b2c3d-0000-4000-8000-00000000000b" } }; },
            [](Operation const& held) {
                return R"({"operationId":"0a1b2c3d-0000-4000-8000-00000000000b","generation":")"
                    + std::to_string(std::stoull(held.generation) + 1) + R"("})";
            } },
        { "native_cancel_file_operation", [](Operation const& held) { return Json { { "operationId", held.id }, { "generation", held.generation } }; },
            [](Operation const&) { return std::string("false"); } },
        { "native_read_selected_image",
            [](Operation const& held) {
                return Json { { "operationId", held.id }, { "generation", held.generation }, { "ticket", new_id() } };
            },
            [](Operation const&) { return std::string(R"(error:"文件操作已取消、过期或不属于当前代际")"); } },
    };
    for (auto const& c : cases) {
        auto const held = hold_a_commit();
        auto answer = send(c.command, c.request(held));
        // This waits for a call sent later than the one under test, so the check after it is not
        // just looking too early.
        EXPECT_TRUE(delivering_thread_free()) << c.command;
        EXPECT_FALSE(ready(answer)) << c.command << " answered while the commit held the lock";
        EXPECT_EQ(record(release())["status"], "saved") << c.command;
        ASSERT_TRUE(ready(answer, 10s)) << c.command;
        EXPECT_EQ(outcome_of(answer.get()), c.answer(held)) << c.command;
        // Ends the operation the begin case opened, or the next commit could not begin its own.
        // For the other cases it finds nothing, and the answer is ignored.
        call("native_cancel_file_operation", args("0a1b2c3d-0000-4000-8000-00000000000b", std::to_string(std::stoull(held.generation) + 1)));
    }
}

TEST_F(HeldCommit, calls_that_wait_are_served_in_the_order_they_came)
{
    auto const held = hold_a_commit();
    std::vector<std::string> ids;
    std::vector<std::future<Answer>> answers;
    for (int i = 0; i < 8; ++i) {
        ids.push_back(new_id());
        answers.push_back(send("native_begin_file_operation", { { "operationId", ids.back() } }));
    }
    EXPECT_TRUE(delivering_thread_free());
    release();
    auto const next = std::to_string(std::stoull(held.generation) + 1);
    // One operation can be current, so the begin served first gets it and the other seven are
    // busy. Answer 0 being the winner shows that the first call sent was the first served.
    EXPECT_EQ(outcome_of(answers[0].get()), R"({"operationId":")" + ids[0] + R"(","generation":")" + next + R"("})");
    for (std::size_t i = 1; i < answers.size(); ++i)
        EXPECT_EQ(message(answers[i].get()), "已有系统文件操作正在进行，请先完成或取消") << i;
}

TEST_F(HeldCommit, a_commit_that_poisons_the_lock_leaves_the_waiting_call_the_state_text)
{
    auto const held = hold_a_commit(true);
    auto answer = send("native_cancel_file_operation", args(held.id, held.generation));
    EXPECT_TRUE(delivering_thread_free());
    // The exception leaves the flush while the lock is held, which poisons it: the commit answers
    // with the exception's text and later callers get the state text.
    EXPECT_EQ(message(release()), "the disk went away");
    EXPECT_EQ(message(answer.get()), "文件操作状态不可用，请重新启动应用");
}

TEST_F(HeldCommit, task_file_calls_in_line_leave_the_workers_free_and_answer_after_the_commit)
{
    hold_a_commit();
    // A call that fails before it reaches the lock leaves the line at once.
    Json misnamed = args(new_id(), "1");
    misnamed["filename"] = "report";
    misnamed["kind"] = "pdf";
    auto refused = send("native_select_save_target", misnamed);
    // Three calls for each worker: if they blocked their thread, no worker would be left. With 4
    // workers that is 12 calls, 4 of each command.
    auto const calls = 3 * framework::Runtime::default_worker_count();
    std::vector<std::future<Answer>> answers;
    for (unsigned i = 0; i < calls; ++i) {
        Json request = args(new_id(), "1");
        char const* command = "native_pick_images";
        if (i % 3 == 0) {
            command = "native_select_save_target";
            request["filename"] = "a.pdf";
            request["kind"] = "pdf";
        } else if (i % 3 == 1) {
            command = "native_commit_save";
            request["ticket"] = new_id();
            request["contentBase64"] = codec::encode_base64(make_pdf(100));
        }
        answers.push_back(send(command, request));
    }
    // This task does not need the broker, so it answers only if the waiting calls have left it a
    // worker.
    auto other_family = send("native_apple_sign_in_capabilities", Json::object());
    EXPECT_TRUE(ready(other_family, 10s)) << "a task of another family waited for the file broker";
    ASSERT_TRUE(ready(refused, 10s));
    EXPECT_EQ(message(refused.get()), "保存文件名无效；请选择普通 PDF/CSV 文件名");
    for (auto& answer : answers)
        EXPECT_FALSE(ready(answer)) << "a file call answered while the commit held the lock";

    EXPECT_EQ(record(release())["status"], "saved");
    for (auto& answer : answers) {
        ASSERT_TRUE(ready(answer, 10s));
        // These ids were never begun, so the unknown-operation text shows that each call did reach
        // the state once the lock was free.
        EXPECT_EQ(message(answer.get()), "文件操作已取消、过期或不属于当前代际");
    }
}

TEST_F(HeldCommit, answers_of_inline_calls_that_waited_reach_the_shell_in_the_order_the_calls_came)
{
    // A wrong order would come from a race, so 64 calls in 5 rounds give it many chances to
    // appear. In each round the list must read 0 false, 1 false, up to 63 false.
    constexpr int burst = 64;
    for (int round = 0; round < 5; ++round) {
        auto const held = hold_a_commit();
        Shell shell;
        std::vector<Delivery> calls;
        std::vector<std::string> expected;
        for (int i = 0; i < burst; ++i) {
            auto const label = std::to_string(i);
            calls.push_back({ "native_cancel_file_operation", args(held.id, held.generation), shell.resolver(label) });
            expected.push_back(label + " false");
        }
        deliver_at_once(std::move(calls));
        release();
        ASSERT_EQ(shell.first(burst), expected) << "round " << round;
    }
}

TEST_F(HeldCommit, an_inline_call_that_comes_while_an_earlier_answer_is_on_its_way_answers_after_it)
{
    auto const held = hold_a_commit();
    Shell shell;
    std::promise<void> entered;
    std::promise<void> go_on;
    auto const waits = go_on.get_future().share();
    std::vector<Delivery> first;
    // Holds the first answer on its way out, after its step has run, until go_on is set.
    first.push_back({ "native_cancel_file_operation", args(held.id, held.generation), shell.resolver("first", [&entered, waits] {
                         entered.set_value();
                         waits.wait();
                     }) });
    deliver_at_once(std::move(first));
    release();
    // The first call's step has run and its answer is on its way, so the lock is free.
    entered.get_future().wait();

    std::vector<Delivery> second;
    second.push_back({ "native_cancel_file_operation", args(held.id, held.generation), shell.resolver("second") });
    deliver_at_once(std::move(second));
    // Set only after the second call was delivered. That delivery returned although the first
    // answer was still held, so the call did not block the main loop.
    go_on.set_value();
    EXPECT_EQ(shell.first(2), (std::vector<std::string> { "first false", "second false" }));
}

TEST_F(HeldCommit, a_task_call_that_comes_while_the_lock_is_busy_keeps_its_place_among_the_inline_calls)
{
    auto const held = hold_a_commit();
    auto const id = new_id();
    // Pick and cancel are sent before begin has answered, so the generation has to be worked out
    // beforehand: the held one plus 1.
    auto const generation = std::to_string(std::stoull(held.generation) + 1);
    Shell shell;
    std::vector<Delivery> calls;
    calls.push_back({ "native_begin_file_operation", { { "operationId", id } }, shell.resolver("begin") });
    calls.push_back({ "native_pick_images", args(id, generation), shell.resolver("pick") });
    calls.push_back({ "native_cancel_file_operation", args(id, generation), shell.resolver("cancel") });
    deliver_at_once(std::move(calls));
    release();
    // The pick claimed the operation before the cancel ended it, so its window was
    // open: it answers as a cancelled selection, not as an unknown operation.
    auto answers = shell.first(3);
    // Pick and cancel may answer in either order; sorting by label makes the places fixed: begin,
    // cancel, pick.
    std::ranges::sort(answers);
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0], std::string("begin ") + R"({"operationId":")" + id + R"(","generation":")" + generation + R"("})");
    EXPECT_EQ(answers[1], "cancel true");
    EXPECT_TRUE(answers[2] == R"(pick error:"文件选择已取消")" || answers[2] == R"(pick error:"文件选择已取消或过期")") << answers[2];
}
