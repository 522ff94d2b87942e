#pragma once

// The LAN discovery broker: its discovery sessions, the scopes they hand native work
// to, the manual-target address rule and the six LAN commands.

#include "core/native_lan/android_scope.hpp"
#include "core/native_lan/ios_scope.hpp"
#include "core/native_lan/lan_error.hpp"
#include "core/native_mobile_wait/deadline.hpp"
#include "framework/command.hpp"
#include "framework/poisonable_mutex.hpp"

#include <asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace core::lan {

// The scope states of one discovery session; retiring them never touches the
// broker's scopes, which serve every later session.
struct LanScopeBundle {
    std::shared_ptr<AndroidScopeState> android;
    std::shared_ptr<IosScopeState> ios;
    std::atomic<bool> closing { false };
};

// Sets the closing flag and retires each scope the bundle has.
void retire_lan_scopes(LanScopeBundle& scopes);

struct DiscoveryIdentity {
    std::string operation_id;
    std::string generation;
};

// A shared block: the broker holds it while it is current, a scan session that came
// from it holds it too, and the last release retires its scopes.
class DiscoverySession {
public:
    DiscoverySession(std::string operation_id, std::string generation)
        : m_identity { std::move(operation_id), std::move(generation) }
    {
    }
    DiscoverySession(DiscoverySession const&) = delete;
    DiscoverySession& operator=(DiscoverySession const&) = delete;
    ~DiscoverySession() { retire_lan_scopes(m_scopes); }

    std::string const& operation_id() const { return m_identity.operation_id; }
    std::string const& generation() const { return m_identity.generation; }
    LanScopeBundle& scopes() { return m_scopes; }

private:
    DiscoveryIdentity const m_identity;
    LanScopeBundle m_scopes;
};

struct LanSessions {
    // Past discovery sessions, oldest first. Only a party ends a session into it, and
    // this platform has none.
    std::deque<DiscoveryIdentity> recent;
    std::shared_ptr<DiscoverySession> current;
};

// Managed state, held as a value. The scopes start with the stub party.
struct NativeLanBroker {
    std::shared_ptr<AndroidScope> android_scope = std::make_shared<AndroidScope>();
    std::shared_ptr<IosScope> ios_scope = std::make_shared<IosScope>();
    framework::PoisonableMutex<LanSessions> sessions;
};

// A discovery runs until the discover call's time + 8 s.
inline constexpr std::chrono::seconds lan_discovery_time { 8 };

// "TIMEOUT" once `now` is at or past a LAN deadline.
std::expected<void, LanError> check_lan_deadline(mobile_wait::Deadline deadline, platform::Instant now);

// The manual-target rule: 1 to 21 bytes, nothing trimmed, an optional port after the
// last ":" (1 to 65535, leading zeros allowed), a host in canonical dotted-decimal
// IPv4 form inside an RFC 1918 range. Never resolves a name.
struct ManualTarget {
    std::array<std::uint8_t, 4> octets {};
    std::optional<std::uint16_t> port;

    friend bool operator==(ManualTarget const&, ManualTarget const&) = default;
};
std::optional<ManualTarget> parse_manual_target(std::string_view address);

// The six commands. Each returns its answer; the task ones take the whole call.
framework::Answer native_lan_capabilities(framework::Invoke& call);
asio::awaitable<framework::Answer> native_lan_begin(framework::Invoke& call);
asio::awaitable<framework::Answer> native_lan_discover(framework::Invoke& call);
asio::awaitable<framework::Answer> native_lan_manual_target(framework::Invoke& call);
asio::awaitable<framework::Answer> native_lan_probe(framework::Invoke& call);
framework::Answer native_lan_cancel(framework::Invoke& call);

// The family's rows of the program's command table.
inline constexpr std::array<framework::CommandRow, 6> native_lan_commands { {
    { "native_lan_capabilities", &native_lan_capabilities },
    { "native_lan_begin", &native_lan_begin },
    { "native_lan_discover", &native_lan_discover },
    { "native_lan_manual_target", &native_lan_manual_target },
    { "native_lan_probe", &native_lan_probe },
    { "native_lan_cancel", &native_lan_cancel },
} };

} // namespace core::lan
