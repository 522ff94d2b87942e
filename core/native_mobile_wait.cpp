/*
 * Parses and prints UUIDs, applies the acceptance rules for operation ids and generations, and
 * supplies the stop, deadline and flag primitives that host waits are built on. The id parsers all
 * go through read_uuid and differ in what they test afterwards: version, variant, nil, or a
 * comparison with canonical_text. A wait polls wait_state_check with its stop receiver and
 * deadline, while a FlagGuard holds one shared atomic byte so that a second claim of the same kind
 * fails until release.
 */
#include "core/native_mobile_wait.hpp"

#include "framework/ascii.hpp"

#include <algorithm>
#include <charconv>

namespace core {

namespace {

// 32 hex digits, optionally with hyphens at the canonical places.
std::optional<Uuid> read_digits(std::string_view text, bool hyphenated)
{
    Uuid uuid;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < text.size();) {
        // Indexes count the hyphens too. Digits are consumed in pairs and a hyphen singly, so i
        // runs 0, 2, 4, 6, 8, then 9, 11, 13, and lands exactly on each of these places.
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (text[i] != '-')
                return std::nullopt;
            ++i;
            continue;
        }
        auto const high = framework::ascii::hex_value(text[i]);
        // A lone last digit gives -1 and is refused below, instead of being read past the end.
        auto const low = i + 1 < text.size() ? framework::ascii::hex_value(text[i + 1]) : -1;
        if (high < 0 || low < 0 || byte >= uuid.bytes.size())
            return std::nullopt;
        uuid.bytes[byte++] = static_cast<std::uint8_t>(high << 4 | low);
        i += 2;
    }
    if (byte != uuid.bytes.size())
        return std::nullopt;
    return uuid;
}

// The canonical-id rule; `exact` selects the byte-for-byte comparison.
std::optional<Uuid> read_canonical_id(std::string_view text, bool exact)
{
    // Of the forms read_uuid accepts, only the hyphenated one has 36 characters, so this shuts out
    // the simple, braced and URN forms.
    if (text.size() != 36)
        return std::nullopt;
    auto uuid = read_uuid(text);
    if (!uuid || uuid->is_nil())
        return std::nullopt;
    auto const canonical = canonical_text(*uuid);
    // The canonical text is lower-case, so an id containing "AB" passes only when the input is
    // lowered first; the exact rule refuses it.
    if (exact ? canonical != text : canonical != framework::ascii::lowered(text))
        return std::nullopt;
    return uuid;
}

} // namespace

bool Uuid::is_nil() const
{
    return std::ranges::all_of(bytes, [](std::uint8_t b) { return b == 0; });
}

std::optional<Uuid> read_uuid(std::string_view text)
{
    switch (text.size()) {
    case 32:
        return read_digits(text, false);
    case 36:
        return read_digits(text, true);
    case 38:
        if (text.front() != '{' || text.back() != '}')
            return std::nullopt;
        return read_digits(text.substr(1, 36), true);
    case 45:
        if (!framework::ascii::iequals(text.substr(0, 9), "urn:uuid:"))
            return std::nullopt;
        return read_digits(text.substr(9), true);
    default:
        return std::nullopt;
    }
}

std::string canonical_text(Uuid const& uuid)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < uuid.bytes.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 fall at characters 8, 13, 18 and 23, where
        // read_digits expects them.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out.push_back('-');
        out.push_back(digits[uuid.bytes[i] >> 4]);
        out.push_back(digits[uuid.bytes[i] & 0x0F]);
    }
    return out;
}

Uuid draw_v4_uuid(platform::RandomSource& source)
{
    Uuid uuid;
    source.fill(uuid.bytes);
    // Only the high half of byte 6 is replaced: 0xAB becomes 0x4B.
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);
    // The top two bits become 10 and six stay random: 0xFF becomes 0xBF.
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);
    return uuid;
}

std::string draw_v4_uuid_text(platform::RandomSource& source) { return canonical_text(draw_v4_uuid(source)); }

bool is_v4_operation_id(std::string_view text)
{
    auto uuid = read_uuid(text);
    // The nil UUID needs no test of its own here, since its version reads as 0.
    return uuid && uuid->version() == 4;
}

std::expected<Uuid, IdRefusal> parse_operation_id(std::string_view text)
{
    if (auto uuid = read_canonical_id(text, false))
        return *uuid;
    return std::unexpected(IdRefusal { 1, export_invalid_request_message });
}

std::expected<Uuid, PhotoError> parse_photo_operation_id(std::string_view text)
{
    if (auto uuid = read_canonical_id(text, false))
        return *uuid;
    return std::unexpected(PhotoError { PhotoErrorCode::invalidRequest, std::string(photo_invalid_request_message) });
}

std::expected<Uuid, IdRefusal> parse_print_operation_id(std::string_view text)
{
    if (auto uuid = read_canonical_id(text, true))
        return *uuid;
    return std::unexpected(IdRefusal { 1, print_invalid_request_message });
}

bool is_canonical_v4_uuid(std::string_view text)
{
    auto uuid = read_uuid(text);
    return uuid && uuid->version() == 4 && canonical_text(*uuid) == text;
}

std::optional<Uuid> parse_v4_operation_id(std::string_view text)
{
    auto uuid = read_uuid(text);
    // Comparing with the canonical text also refuses upper-case digits and the other accepted
    // forms.
    if (!uuid || uuid->version() != 4 || !uuid->has_rfc_variant() || canonical_text(*uuid) != text)
        return std::nullopt;
    return uuid;
}

std::expected<std::uint64_t, std::string> parse_generation(std::string_view text)
{
    auto const refuse = [] { return std::unexpected(std::string(invalid_generation_message)); };
    // The largest 64-bit value, 18446744073709551615, has 20 digits. Refusing a leading zero also
    // refuses "0", so the smallest generation is 1.
    if (text.empty() || text.size() > 20 || text.front() == '0')
        return refuse();
    if (!std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
        return refuse();
    std::uint64_t value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Twenty digits can still overflow: 99999999999999999999 passes the tests above and is refused
    // here.
    if (error != std::errc {} || end != text.data() + text.size())
        return refuse();
    return value;
}

std::pair<StopSender, StopReceiver> new_stop_signal()
{
    auto [sender, receiver] = framework::Watch<bool>::channel(false);
    return { StopSender(std::move(sender)), std::move(receiver) };
}

WaitStatus wait_state_check(StopReceiver const& stop, Deadline deadline, LivenessCallback const& liveness,
    platform::MonotonicClock const& clock)
{
    if (stop_requested(stop))
        return WaitStatus::Stopped;
    if (deadline_has_passed(deadline, clock))
        return WaitStatus::Expired;
    // The answer is held until stop and deadline are read again, so a deadline that passes during
    // the callback gives Expired even if the callback returned false.
    bool const live = liveness();
    if (stop_requested(stop))
        return WaitStatus::Stopped;
    if (deadline_has_passed(deadline, clock))
        return WaitStatus::Expired;
    return live ? WaitStatus::Live : WaitStatus::Stopped;
}

std::shared_ptr<HostCallFlags> new_host_call_flag() { return std::make_shared<HostCallFlags>(); }

std::optional<FlagGuard> FlagGuard::claim(std::shared_ptr<HostCallFlags> flags, HostCallFlag flag)
{
    std::uint8_t expected = 0;
    // The test and the set are one atomic step, so of two tasks claiming at once only one gets a
    // guard.
    if (!flags->bytes[static_cast<std::size_t>(flag)].compare_exchange_strong(expected, 1))
        return std::nullopt;
    return FlagGuard(std::move(flags), flag);
}

void FlagGuard::release()
{
    // Emptying m_flags makes a repeated release do nothing. Otherwise the destructor, running
    // after an explicit release, could clear a byte that another guard has claimed since.
    if (auto flags = std::exchange(m_flags, nullptr))
        flags->bytes[static_cast<std::size_t>(m_flag)].store(0);
}

std::shared_ptr<MonotonicClock> new_no_monotonic_clock() { return std::make_shared<NoMonotonicClock>(); }

} // namespace core
