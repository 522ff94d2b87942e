#pragma once

#include "framework/app.hpp"
#include "framework/invoke.hpp"
#include "framework/plugin.hpp"
#include "framework/poisonable_mutex.hpp"
#include "platform/credential_store.hpp"
#include "platform/monotonic_clock.hpp"
#include "vault/store_thread.hpp"
#include "vault/vault_backend.hpp"

#include <asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vault {

struct RoleRow {
    std::string_view identifier;
    std::string_view role;
};

// Looked up by exact comparison of the whole identifier, first row first.
inline constexpr std::array<RoleRow, 4> role_table { {
    { "com.murvo.quillarium.teacher", "teacher" },
    { "com.murvo.quillarium.student", "student" },
    { "com.murvo.quillarium.parent", "parent" },
    { "com.murvo.quillarium.school", "admin" },
} };

std::optional<std::string_view> role_for(std::string_view identifier);

// What the vault's mutex guards: both present or both absent.
struct VaultSlots {
    std::optional<VaultConfig> config;
    std::unique_ptr<VaultBackend> backend;
};

// What a command decides while it holds the vault's mutex: its answer, and whether
// a store call found the store unavailable.
struct Decision {
    framework::Answer answer;
    bool store_locked = false;
};
using LockedSection = std::move_only_function<Decision(VaultSlots&)>;
// What a section ended with: its answer, or what escaped it.
using SectionOutcome = std::expected<framework::Answer, std::exception_ptr>;

// The plugin's managed state. It never changes after set-up; the mutex only orders
// access to the store, so that two commands never interleave their store calls.
// The store calls block, so the locked part of every command runs on the vault's
// own store thread; the slots are shared with it and outlive a call that hangs.
class VaultState {
public:
    // How long a call may wait for the store thread to take it up, from the moment
    // it is made: as long as the store gives one call of its own.
    static constexpr std::chrono::milliseconds call_bound = platform::default_credential_call_timeout;

    explicit VaultState(std::shared_ptr<platform::MonotonicClock const> clock = platform::system_monotonic_clock());
    VaultState(VaultConfig config, std::unique_ptr<VaultBackend> backend,
        std::shared_ptr<platform::MonotonicClock const> clock = platform::system_monotonic_clock());

    framework::PoisonableMutex<VaultSlots>& slots() { return *m_slots; }
    // The name of the backend's kind, "none" without one.
    std::string_view backend_name() const { return m_backend_name; }
    // Whether there is a store (a config and a backend); fixed at set-up.
    bool has_store() const { return m_has_store; }

    // Runs `section` on the store thread under the mutex and awaits its answer
    // without blocking the caller's thread. A poisoned mutex answers "write_failed";
    // a section that throws poisons it, and the exception is rethrown here.
    // `locked` is the answer of a store that is unavailable: the call's own when it
    // is still queued `call_bound` after it was made, or when a call before it found
    // the store unavailable; the section then never runs.
    asio::awaitable<framework::Answer> run_locked(LockedSection&& section, framework::Answer locked);

private:
    std::shared_ptr<framework::PoisonableMutex<VaultSlots>> m_slots;
    std::shared_ptr<platform::MonotonicClock const> m_clock;
    std::string_view m_backend_name;
    bool m_has_store = false;
    StoreThread m_store_thread;
};

enum class VaultErrorCode : std::uint8_t { absent, locked, denied, corrupt, write_failed, unsupported };

// The error answer, {"code": ...}; it carries no message.
struct VaultError {
    VaultErrorCode code;
};

enum class VaultStateText : std::uint8_t { present, absent, locked, unsupported };

// The answers, written as JSON objects with their keys in this order.
struct StatusResponse {
    VaultStateText state;
    std::string_view backend;
};
struct PutResponse {};
struct DeleteResponse {
    bool existed = false;
};

std::string to_json(VaultError const& error);
std::string to_json(StatusResponse const& response);
std::string to_json(PutResponse const& response);
std::string to_json(DeleteResponse const& response);

// Makes the credential store when the identifier has a role; production uses the
// system store, tests a memory one.
using StoreFactory = std::function<std::shared_ptr<platform::CredentialStore>()>;

// Puts the vault's state under management unless it already is; always succeeds.
std::expected<void, std::string> vault_plugin_setup(framework::App& app, StoreFactory const& store_factory);

// The commands, each a task returning its answer; the call must outlive the task.
asio::awaitable<framework::Answer> vault_status(framework::Invoke& call);
asio::awaitable<framework::Answer> vault_get(framework::Invoke& call);
asio::awaitable<framework::Answer> vault_put(framework::Invoke& call);
asio::awaitable<framework::Answer> vault_delete(framework::Invoke& call);

framework::Plugin vault_plugin(StoreFactory store_factory = [] { return platform::make_system_credential_store(); });

} // namespace vault
