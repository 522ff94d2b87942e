/*
 * Answers the LAN commands where no native party runs: begin, discover, manual target and probe
 * take their arguments, pass the foreground guard and end in a refusal. Cancel is the one command
 * here that changes broker state: it detaches the matching current session under the lock and
 * retires its scopes after the lock is released. The manual-target parser touches no shared state
 * and decides between an address error and the platform refusal. The guards turn a LanError into
 * the command's answer, so a refused window ends a command before its own checks.
 */
#include "core/native_lan/native_lan.hpp"

#include "core/broker_kit/call_reader.hpp"
#include "core/broker_kit/document_limits.hpp"
#include "core/broker_kit/text_list.hpp"
#include "core/native_lan/lan_guard.hpp"
#include "core/native_lan/lan_ids.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace core::lan {

// This can run twice on one bundle, once from a cancel and again from the session's destructor, so
// retiring a scope has to tolerate repetition.
void retire_lan_scopes(LanScopeBundle& scopes)
{
    scopes.closing.store(true);
    if (scopes.android)
        retire_android_scope(*scopes.android);
    if (scopes.ios)
        retire_ios_scope(*scopes.ios);
}

std::expected<void, LanError> check_lan_deadline(mobile_wait::Deadline deadline, platform::Instant now)
{
    if (mobile_wait::deadline_has_passed(deadline, now))
        return std::unexpected(lan_error(LanErrorCode::TIMEOUT));
    return {};
}

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
// The range from tab to carriage return also covers line feed, vertical tab and form feed,
// independent of the locale.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Digits only, at most `max`; leading zeros are allowed when `leading_zeros` says so.
enum class LeadingZeros : bool { refused, allowed };

std::optional<std::uint32_t> read_decimal(std::string_view text, std::uint32_t max, LeadingZeros zeros)
{
    if (text.empty())
        return std::nullopt;
    // A lone "0" is still a number here, while "010" is refused, so no octet can be mistaken for
    // octal.
    if (zeros == LeadingZeros::refused && text.size() > 1 && text.front() == '0')
        return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (!is_ascii_digit(c))
            return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checking after each digit keeps the value small: with a maximum of 65535 the next step
        // reaches at most 655359, so 32 bits cannot overflow however long the text is.
        if (value > max)
            return std::nullopt;
    }
    return value;
}

// Exactly four decimal octets without leading zeros: the text is its own canonical
// rendering, so no short, octal or hex form gets through.
std::optional<std::array<std::uint8_t, 4>> read_canonical_ipv4(std::string_view host)
{
    std::array<std::uint8_t, 4> octets {};
    for (std::size_t i = 0; i < 4; ++i) {
        auto const dot = host.find('.');
        bool const last = i == 3;
        // The first three octets need a dot after them and the fourth must have none. "10.0.0"
        // fails at its third part, and "10.0.0.1.5" fails at its fourth.
        if (last != (dot == std::string_view::npos))
            return std::nullopt;
        // For the last octet the dot position is npos, so the substring is the whole remaining
        // host. An empty part, as in "10..0.1", is refused by the number reader.
        auto octet = read_decimal(host.substr(0, dot), 255, LeadingZeros::refused);
        if (!octet)
            return std::nullopt;
        octets[i] = static_cast<std::uint8_t>(*octet);
        host = last ? std::string_view {} : host.substr(dot + 1);
    }
    return octets;
}

bool is_rfc1918(std::array<std::uint8_t, 4> const& octets)
{
    return octets[0] == 10 || (octets[0] == 172 && octets[1] >= 16 && octets[1] <= 31)
        || (octets[0] == 192 && octets[1] == 168);
}

constexpr std::size_t manual_target_max_bytes = 21;

} // namespace

std::optional<ManualTarget> parse_manual_target(std::string_view address)
{
    if (address.empty() || address.size() > manual_target_max_bytes)
        return std::nullopt;
    if (is_ascii_space(address.front()) || is_ascii_space(address.back()))
        return std::nullopt;
    ManualTarget target;
    std::string_view host = address;
    if (auto const colon = address.rfind(':'); colon != std::string_view::npos) {
        auto port = read_decimal(address.substr(colon + 1), 65535, LeadingZeros::allowed);
        if (!port || *port == 0)
            return std::nullopt;
        target.port = static_cast<std::uint16_t>(*port);
        host = address.substr(0, colon);
    }
    auto octets = read_canonical_ipv4(host);
    if (!octets || !is_rfc1918(*octets))
        return std::nullopt;
    target.octets = *octets;
    return target;
}

namespace {

framework::Answer lan_refusal(LanError const& error) { return framework::error_answer(encode_lan_error(error).dump()); }
framework::Answer lan_refusal(LanErrorCode code) { return lan_refusal(lan_error(code)); }

// The two guards of the LAN commands, with their refusal as the answer.
auto const lan_main_guard = broker_kit::window_guard(check_lan_main_window, [](LanError const& e) { return lan_refusal(e); });
auto const lan_foreground_guard
    = broker_kit::window_guard(check_lan_foreground_window, [](LanError const& e) { return lan_refusal(e); });

constexpr std::array<std::string_view, 5> lan_limitations {
    "代码实现不代表权限或设备可用；iOS 候选仍未启用",
    "真实设备与系统权限尚未验收",
    "仅当前直连 RFC1918 IPv4 子网；不支持 IPv6、跨网段或 VPN",
    "不支持 _uscans/TLS；不会降级",
    "只读能力候选，不提交扫描作业",
};

nlohmann::ordered_json lan_capabilities()
{
    nlohmann::ordered_json out;
    out["version"] = 2;
    out["platform"] = broker_kit::platform_word;
    out["beginImplemented"] = false;
    out["discoveryImplemented"] = false;
    out["manualTargetImplemented"] = false;
    out["capabilityProbeImplemented"] = false;
    out["hardwareValidated"] = false;
    out["scanSupported"] = false;
    out["protocols"] = broker_kit::encode_text_list({});
    out["limitations"] = broker_kit::encode_text_list(lan_limitations);
    return out;
}

// The task commands that have no native party here: the arguments are taken, the
// foreground guard runs, and the platform is unsupported.
template <std::size_t N>
framework::Answer answer_without_party(framework::Invoke const& call, std::array<std::string_view, N> const& keys)
{
    framework::CommandArgs args(call);
    auto read = broker_kit::read_guarded_call<NativeLanBroker>(args, "state", keys, lan_foreground_guard);
    if (!read)
        return read.error();
    // The texts are taken but not judged, so a malformed operation id gets this same refusal and
    // not INVALID_OPERATION.
    return lan_refusal(LanErrorCode::UNSUPPORTED_PLATFORM);
}

} // namespace

framework::Answer native_lan_capabilities(framework::Invoke& call)
{
    framework::CommandArgs args(call);
    if (auto window = broker_kit::read_guarded_window(args, lan_main_guard); !window)
        return window.error();
    return framework::json_answer(lan_capabilities().dump());
}

// An asio awaitable does not start until it is awaited, and the call is held by reference, so the
// Invoke must outlive the coroutine.
asio::awaitable<framework::Answer> native_lan_begin(framework::Invoke& call)
{
    co_return answer_without_party(call, std::array<std::string_view, 1> { "operationId" });
}

asio::awaitable<framework::Answer> native_lan_discover(framework::Invoke& call)
{
    // Where a party runs the discovery, it ends by this deadline; here none does.
    [[maybe_unused]] auto const deadline = mobile_wait::deadline_after(*platform::system_monotonic_clock(), lan_discovery_time);
    co_return answer_without_party(call, std::array<std::string_view, 2> { "operationId", "generation" });
}

asio::awaitable<framework::Answer> native_lan_manual_target(framework::Invoke& call)
{
    framework::CommandArgs args(call);
    auto read = broker_kit::read_guarded_call<NativeLanBroker>(
        args, "state", std::array<std::string_view, 3> { "operationId", "generation", "address" }, lan_foreground_guard);
    if (!read)
        co_return read.error();
    if (!parse_manual_target(read->texts[2]))
        co_return lan_refusal(LanErrorCode::INVALID_ADDRESS);
    co_return lan_refusal(LanErrorCode::UNSUPPORTED_PLATFORM);
}

asio::awaitable<framework::Answer> native_lan_probe(framework::Invoke& call)
{
    co_return answer_without_party(call, std::array<std::string_view, 3> { "operationId", "generation", "ticket" });
}

// Answers true when it retired the current session and false when the pair does not match it,
// which includes a repeated cancel. Malformed ids are an error, not a false.
framework::Answer native_lan_cancel(framework::Invoke& call)
{
    framework::CommandArgs args(call);
    auto read = broker_kit::read_guarded_call<NativeLanBroker>(
        args, "state", std::array<std::string_view, 2> { "operationId", "generation" }, lan_main_guard);
    if (!read)
        return read.error();
    auto const& [operation_id, generation] = read->texts;
    if (!is_canonical_v4_uuid(operation_id) || !is_canonical_v4_uuid(generation))
        return lan_refusal(LanErrorCode::INVALID_OPERATION);

    // Declared outside the locked block because dropping the last reference runs the session's
    // destructor, which retires scopes and must not do so under the broker lock.
    std::shared_ptr<DiscoverySession> taken;
    {
        auto sessions = read->state->sessions.lock();
        if (!sessions)
            return lan_refusal(LanErrorCode::STATE_UNAVAILABLE);
        auto& current = (*sessions)->current;
        // Both ids must match, so a stale generation cannot cancel a newer session. The move
        // leaves the current slot empty.
        if (current && current->operation_id() == operation_id && current->generation() == generation)
            taken = std::move(current);
    }
    // The retirement starts its waits once the broker lock is free again.
    if (!taken)
        return framework::json_answer("false");
    // Retired explicitly, since a scan session may still hold this block and would otherwise delay
    // the destructor's retirement.
    retire_lan_scopes(taken->scopes());
    return framework::json_answer("true");
}

} // namespace core::lan
