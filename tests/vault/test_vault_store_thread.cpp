// The vault's store thread. A store call that blocks holds up the vault only: other
// task commands still answer, and closing the application never waits for the blocked
// call. One that throws reaches its call as the error answer. Calls queued behind a
// hung store call answer "locked" once their time is up, or at once when the store
// call found the store unavailable.
#include "vault_fixture.hpp"

#include "framework/testing/runtime_idle.hpp"
#include "vault/wincred_backend.hpp"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

using namespace vault_tests;
using namespace std::chrono_literals;

namespace {

// Reads block until the test lets them go; the store tells when it is destroyed.
class BlockingStore final : public platform::CredentialStore {
public:
    explicit BlockingStore(std::promise<void> destroyed)
        : m_destroyed(std::move(destroyed))
    {
    }
    ~BlockingStore() override { m_destroyed.set_value(); }

    void wait_until_entered()
    {
        std::unique_lock lock(m_mutex);
        m_wake.wait(lock, [this] { return m_entered; });
    }
    void release()
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_wake.notify_all();
    }

private:
    std::expected<platform::Credential*, platform::CredentialError> read_impl(std::u16string_view) override
    {
        std::unique_lock lock(m_mutex);
        m_entered = true;
        m_wake.notify_all();
        m_wake.wait(lock, [this] { return m_released; });
        return std::unexpected(platform::CredentialError::not_found);
    }
    std::expected<void, platform::CredentialError> write_impl(
        std::u16string_view, std::u16string_view, std::span<std::uint8_t const>, platform::CredentialPersist) override
    {
        return {};
    }
    std::expected<void, platform::CredentialError> remove_impl(std::u16string_view) override { return {}; }

    std::promise<void> m_destroyed;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_entered = false;
    bool m_released = false;
};

} // namespace

TEST(VaultStoreThread, while_a_store_call_blocks_other_commands_answer_and_closing_the_app_does_not_wait_for_it)
{
    std::promise<void> destroyed;
    auto store_destroyed = destroyed.get_future();
    auto store = std::make_shared<BlockingStore>(std::move(destroyed));
    std::vector<std::future<framework::Answer>> blocked;
    {
        auto app = app_with_probe(store);
        // More vault calls than the runtime has workers.
        for (unsigned i = 0; i <= framework::Runtime::default_worker_count(); ++i)
            blocked.push_back(vault_call(app, "vault_status"));
        store->wait_until_entered();
        EXPECT_EQ(outcome_of(app.invoke("probe")), "true");
        for (auto const& call : blocked)
            EXPECT_FALSE(is_ready(call));
    }
    // The application is gone while the call still blocks; the call then ends on
    // a store and a vault state that are still alive.
    BlockingStore* const raw = store.get();
    store.reset();
    raw->release();
    EXPECT_EQ(store_destroyed.wait_for(1min), std::future_status::ready);
    for (auto& call : blocked)
        EXPECT_EQ(outcome_of(call.get()).substr(0, 6), "error:") << "answered by the framework once the app is gone";
}

namespace {

// A store whose every call throws, as a broken system library might.
class ThrowingStore final : public platform::CredentialStore {
    std::expected<platform::Credential*, platform::CredentialError> read_impl(std::u16string_view) override
    {
        throw std::runtime_error("store broke");
    }
    std::expected<void, platform::CredentialError> write_impl(
        std::u16string_view, std::u16string_view, std::span<std::uint8_t const>, platform::CredentialPersist) override
    {
        throw std::runtime_error("store broke");
    }
    std::expected<void, platform::CredentialError> remove_impl(std::u16string_view) override { throw std::runtime_error("store broke"); }
};

} // namespace

TEST(VaultStoreThread, a_store_call_that_throws_becomes_the_error_answer_and_the_vault_keeps_answering)
{
    VaultApp app(std::make_shared<ThrowingStore>());
    EXPECT_EQ(framework::testing::error_message_of(app.call("vault_status")), "store broke");
    // The section's guard poisoned the mutex on its way out.
    EXPECT_EQ(outcome_of(app.call("vault_get")), R"(error:{"code":"write_failed"})");
}

namespace {

// Every call waits until the test answers it, one at a time, in the order they came.
class HungStore final : public platform::CredentialStore {
public:
    // Waits, for seconds at most, until `count` calls have reached the store.
    bool reached(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_wake.wait_for(lock, 10s, [&] { return m_calls >= count; });
    }
    std::size_t calls()
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    // Ends the call that waits with `error`.
    void answer(platform::CredentialError error)
    {
        std::lock_guard lock(m_mutex);
        m_answers.push_back(error);
        m_wake.notify_all();
    }

private:
    platform::CredentialError hang()
    {
        std::unique_lock lock(m_mutex);
        ++m_calls;
        m_wake.notify_all();
        m_wake.wait(lock, [this] { return !m_answers.empty(); });
        auto const error = m_answers.front();
        m_answers.erase(m_answers.begin());
        return error;
    }
    std::expected<platform::Credential*, platform::CredentialError> read_impl(std::u16string_view) override
    {
        return std::unexpected(hang());
    }
    std::expected<void, platform::CredentialError> write_impl(
        std::u16string_view, std::u16string_view, std::span<std::uint8_t const>, platform::CredentialPersist) override
    {
        return std::unexpected(hang());
    }
    std::expected<void, platform::CredentialError> remove_impl(std::u16string_view) override { return std::unexpected(hang()); }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::size_t m_calls = 0;
    std::vector<platform::CredentialError> m_answers;
};

std::string const locked = R"(error:{"code":"locked"})";
std::string const status_locked = R"({"state":"locked","backend":"wincred"})";

// The vault over a hung store, on a clock the test moves.
class HungVault : public ::testing::Test {
protected:
    std::future<framework::Answer> call(std::string const& command, std::string body = "{}")
    {
        return app.invoke_async("plugin:vault|" + command, framework::JsonPayload { std::move(body) });
    }
    std::future<framework::Answer> put() { return call("vault_put", put_body("tok", "u", "s")); }

    // Once every call made so far has reached the vault and everything it started
    // has run: the main thread has delivered the calls, the runtime is idle.
    void settle()
    {
        std::promise<void> delivered;
        app.app().main_thread().post([&] { delivered.set_value(); });
        delivered.get_future().wait();
        ASSERT_TRUE(framework::testing::wait_until_idle(app.app().runtime()));
    }
    void advance(std::chrono::nanoseconds by)
    {
        clock->advance(by);
        settle();
    }
    static std::string answer_of(std::future<framework::Answer>& future)
    {
        if (future.wait_for(10s) != std::future_status::ready)
            return "unanswered";
        return outcome_of(future.get());
    }

    std::shared_ptr<HungStore> store = std::make_shared<HungStore>();
    std::shared_ptr<platform::FakeMonotonicClock> clock = std::make_shared<platform::FakeMonotonicClock>();
    framework::testing::TestApp app { [this] {
        framework::AppBuilder builder;
        builder.manage<vault::VaultState>(vault::VaultConfig { teacher_identifier, "prod", "teacher" },
            std::make_unique<vault::WincredBackend>(store), clock);
        builder.plugin(vault::vault_plugin([store = store] { return store; }));
        return builder;
    }(),
        vault_context(teacher_identifier) };
};

} // namespace

TEST_F(HungVault, calls_queued_behind_a_hung_store_call_answer_locked_once_their_own_time_is_up)
{
    auto status = call("vault_status");
    ASSERT_TRUE(store->reached(1));
    advance(10s);
    std::vector<std::future<framework::Answer>> queued;
    queued.push_back(call("vault_get"));
    queued.push_back(put());
    queued.push_back(call("vault_delete"));
    settle();

    // The hung call's time is up, but it is in the store, which bounds it itself;
    // the queued calls have time left.
    advance(vault::VaultState::call_bound - 10s);
    EXPECT_FALSE(is_ready(status));
    for (auto const& waiting : queued)
        EXPECT_FALSE(is_ready(waiting));

    advance(10s);
    for (auto& waiting : queued)
        EXPECT_EQ(answer_of(waiting), locked);
    EXPECT_FALSE(is_ready(status));

    store->answer(platform::CredentialError::not_found);
    EXPECT_EQ(answer_of(status), R"({"state":"absent","backend":"wincred"})");
    // The calls that answered while queued never reach the store: the next call is
    // the second to get there.
    auto next = call("vault_status");
    ASSERT_TRUE(store->reached(2));
    store->answer(platform::CredentialError::not_found);
    EXPECT_EQ(answer_of(next), R"({"state":"absent","backend":"wincred"})");
    EXPECT_EQ(store->calls(), 2u);
}

TEST_F(HungVault, once_a_store_call_finds_the_store_unavailable_the_calls_queued_behind_it_answer_locked_at_once)
{
    auto status = call("vault_status");
    ASSERT_TRUE(store->reached(1));
    std::vector<std::future<framework::Answer>> queued;
    queued.push_back(call("vault_get"));
    queued.push_back(put());
    queued.push_back(call("vault_delete"));
    queued.push_back(call("vault_status"));
    advance(5s);
    for (auto const& waiting : queued)
        EXPECT_FALSE(is_ready(waiting));

    // The store's own timeout, well before the queued calls' time is up.
    store->answer(platform::CredentialError::no_such_logon_session);
    EXPECT_EQ(answer_of(status), status_locked);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(answer_of(queued[i]), locked) << i;
    EXPECT_EQ(answer_of(queued[3]), status_locked);
    EXPECT_EQ(store->calls(), 1u);

    // A call made afterwards tries the store again.
    auto next = call("vault_get");
    ASSERT_TRUE(store->reached(2));
    store->answer(platform::CredentialError::not_found);
    EXPECT_EQ(answer_of(next), R"(error:{"code":"absent"})");
}

TEST_F(HungVault, a_put_whose_ids_break_the_text_rule_answers_write_failed_without_waiting_for_the_store)
{
    auto status = call("vault_status");
    ASSERT_TRUE(store->reached(1));
    for (auto const& [user_id, school_id] : { std::pair { "\t", "s" }, std::pair { "u", "" } }) {
        auto refused = call("vault_put", put_body("tok", user_id, school_id));
        EXPECT_EQ(answer_of(refused), R"(error:{"code":"write_failed"})") << "user " << user_id << ", school " << school_id;
    }
    // A put that passes its checks still waits for the store, which then turns out unavailable.
    auto queued = put();
    settle();
    EXPECT_FALSE(is_ready(queued));
    store->answer(platform::CredentialError::no_such_logon_session);
    EXPECT_EQ(answer_of(status), status_locked);
    EXPECT_EQ(answer_of(queued), locked);
    EXPECT_EQ(store->calls(), 1u);
}
