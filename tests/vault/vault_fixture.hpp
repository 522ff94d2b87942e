#pragma once

#include "framework/testing/test_app.hpp"
#include "platform/credential_store.hpp"
#include "vault/vault.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

namespace vault_tests {

inline constexpr char const* teacher_identifier = "com.murvo.quillarium.teacher";
inline constexpr char16_t const* teacher_target = u"com.murvo.quillarium.teacher|prod|teacher";

// The store the shared suite runs against: the memory double in one executable,
// the real Secret Service in the other.
std::shared_ptr<platform::CredentialStore> make_test_store();

framework::AppContext vault_context(std::string identifier);

// An application with the vault plugin over one store.
class VaultApp {
public:
    explicit VaultApp(std::shared_ptr<platform::CredentialStore> store, std::string identifier = teacher_identifier);

    framework::Answer call(std::string const& command, std::string json = "{}", std::string window = "main");
    framework::Answer call_bytes(std::string const& command, std::vector<std::uint8_t> bytes);
    vault::VaultState& state();
    framework::App& app() { return m_app.app(); }

    // Plants bytes at the teacher's target name through the store itself.
    void plant(std::string_view bytes);
    std::shared_ptr<platform::CredentialStore> const& store() const { return m_store; }

private:
    std::shared_ptr<platform::CredentialStore> m_store;
    framework::testing::TestApp m_app;
};

using framework::testing::outcome_of;

std::string put_body(std::string_view token, std::string_view user_id, std::string_view school_id);

// The vault over `store`, beside a task command "probe" that needs nothing else and
// answers true.
framework::testing::TestApp app_with_probe(std::shared_ptr<platform::CredentialStore> store);
// A vault command with an empty argument object, not waited for.
std::future<framework::Answer> vault_call(framework::testing::TestApp& app, std::string const& command);
bool is_ready(std::future<framework::Answer> const& future);

} // namespace vault_tests
