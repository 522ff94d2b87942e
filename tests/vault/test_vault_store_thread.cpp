// The vault's store thread. A store call that blocks holds up the vault only: other
// task commands still answer, and closing the application never waits for the blocked
// call. One that throws reaches its call as the error answer.
#include "vault_fixture.hpp"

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
