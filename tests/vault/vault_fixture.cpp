/*
 * Builds applications that run the vault plugin over a store supplied by the test, so the test can
 * send commands and also seed or inspect that store directly. Both kinds of application go through
 * the same builder and access context. VaultApp waits for each answer, while vault_call returns a
 * future that is_ready can poll, so a test can run the probe while a vault call is pending.
 */
#include "vault_fixture.hpp"

#include "framework/command.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

namespace vault_tests {

framework::AppContext vault_context(std::string identifier)
{
    framework::AppContext context;
    context.config.identifier = std::move(identifier);
    // Any window may reach the commands, so that the vault's own window check is
    // what refuses a caller.
    for (auto const* command : { "vault_status", "vault_get", "vault_put", "vault_delete", "vault_other" })
        context.access.allowed[std::string("plugin:vault|") + command]
            = { framework::CommandGrant { std::nullopt, { "*" }, {}, framework::ExecutionContext::Local, {} } };
    return context;
}

namespace {

framework::AppBuilder builder_with(std::shared_ptr<platform::CredentialStore> store)
{
    framework::AppBuilder builder;
    // The factory keeps its own reference and returns the same store each time it runs, so plugin
    // and test see one set of credentials.
    builder.plugin(vault::vault_plugin([store] { return store; }));
    return builder;
}

} // namespace

// The store is copied into the member, not moved, because the next initialiser still reads the
// parameter.
VaultApp::VaultApp(std::shared_ptr<platform::CredentialStore> store, std::string identifier)
    : m_store(store)
    , m_app(builder_with(store), vault_context(std::move(identifier)))
{
}

framework::Answer VaultApp::call(std::string const& command, std::string json, std::string window)
{
    framework::testing::CallOptions options;
    options.window_label = std::move(window);
    return m_app.invoke("plugin:vault|" + command, std::move(json), std::move(options));
}

framework::Answer VaultApp::call_bytes(std::string const& command, std::vector<std::uint8_t> bytes)
{
    return m_app.invoke_bytes("plugin:vault|" + command, std::move(bytes));
}

vault::VaultState& VaultApp::state() { return *m_app.app().state<vault::VaultState>(); }

void VaultApp::plant(std::string_view bytes)
{
    platform::Credential credential;
    credential.target_name = teacher_target;
    credential.user_name = u"teacher";
    credential.credential_blob_size = static_cast<std::uint32_t>(bytes.size());
    // The credential only borrows the caller's bytes, which must stay alive until write returns.
    credential.credential_blob = reinterpret_cast<std::uint8_t*>(const_cast<char*>(bytes.data()));
    // A failed ASSERT_TRUE returns from this function only; the calling test is marked failed but
    // carries on.
    ASSERT_TRUE(m_store->write(credential, 0).has_value());
}

std::string put_body(std::string_view token, std::string_view user_id, std::string_view school_id)
{
    // The ordered type keeps insertion order; plain nlohmann::json would sort school_id first.
    // dump throws on invalid UTF-8, so malformed text cannot be sent through this helper.
    nlohmann::ordered_json body;
    body["token"] = token;
    body["user_id"] = user_id;
    body["school_id"] = school_id;
    return body.dump();
}

namespace {

asio::awaitable<framework::Answer> probe(framework::Invoke&) { co_return framework::json_answer("true"); }

constexpr framework::CommandRow probe_row[] { { "probe", &probe } };

} // namespace

framework::testing::TestApp app_with_probe(std::shared_ptr<platform::CredentialStore> store)
{
    framework::AppBuilder builder = builder_with(std::move(store));
    builder.invoke_handler([](framework::Invoke call) { return framework::dispatch(probe_row, std::move(call)); });
    return framework::testing::TestApp(std::move(builder), vault_context(teacher_identifier));
}

std::future<framework::Answer> vault_call(framework::testing::TestApp& app, std::string const& command)
{
    return app.invoke_async("plugin:vault|" + command, framework::JsonPayload { "{}" });
}

bool is_ready(std::future<framework::Answer> const& future)
{
    // A zero wait polls without blocking. The future must still be valid, so call this before
    // get().
    return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

} // namespace vault_tests
