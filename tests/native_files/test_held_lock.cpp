#include "files_fixture.hpp"

#include <chrono>
#include <future>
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
        auto [id, generation, ticket] = select(folder.path() / ("held" + std::to_string(++m_saves) + ".pdf"));
        m_entered = {};
        m_released = {};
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

    // Lets the held commit go on and answers its answer.
    Answer release()
    {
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
        EXPECT_TRUE(delivering_thread_free()) << c.command;
        EXPECT_FALSE(ready(answer)) << c.command << " answered while the commit held the lock";
        EXPECT_EQ(record(release())["status"], "saved") << c.command;
        ASSERT_TRUE(ready(answer, 10s)) << c.command;
        EXPECT_EQ(outcome_of(answer.get()), c.answer(held)) << c.command;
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
    EXPECT_EQ(outcome_of(answers[0].get()), R"({"operationId":")" + ids[0] + R"(","generation":")" + next + R"("})");
    for (std::size_t i = 1; i < answers.size(); ++i)
        EXPECT_EQ(message(answers[i].get()), "已有系统文件操作正在进行，请先完成或取消") << i;
}

TEST_F(HeldCommit, a_commit_that_poisons_the_lock_leaves_the_waiting_call_the_state_text)
{
    auto const held = hold_a_commit(true);
    auto answer = send("native_cancel_file_operation", args(held.id, held.generation));
    EXPECT_TRUE(delivering_thread_free());
    EXPECT_EQ(message(release()), "the disk went away");
    EXPECT_EQ(message(answer.get()), "文件操作状态不可用，请重新启动应用");
}
