#pragma once

// Operation identity, deadlines, stop signals and the waits through which a broker
// hands one call to a native party (its host) and collects that party's single answer.

#include "core/photo_error.hpp"
#include "framework/fatal.hpp"
#include "framework/oneshot.hpp"
#include "framework/runtime.hpp"
#include "framework/watch.hpp"
#include "platform/monotonic_clock.hpp"
#include "platform/random.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace core {

// ---------------------------------------------------------------------------
// UUIDs and the acceptance rules of operation ids

// 16 bytes in RFC 9562 order.
struct Uuid {
    std::array<std::uint8_t, 16> bytes {};

    std::uint8_t version() const { return static_cast<std::uint8_t>(bytes[6] >> 4); }
    bool has_rfc_variant() const { return (bytes[8] & 0xC0) == 0x80; }
    bool is_nil() const;

    friend bool operator==(Uuid const&, Uuid const&) = default;
};

// Reads the simple (32), hyphenated (36), braced (38) and URN (45) forms, hex digits
// of either case. Checks neither version nor variant; the nil UUID is accepted.
std::optional<Uuid> read_uuid(std::string_view text);

// 36 lower-case hex digits and hyphens, groups 8-4-4-4-12.
std::string canonical_text(Uuid const& uuid);

// 16 random bytes with the version set to 4 and the RFC variant.
Uuid draw_v4_uuid(platform::RandomSource& source = platform::system_random_source());
std::string draw_v4_uuid_text(platform::RandomSource& source = platform::system_random_source());

// The refusal of an id by the export and print hand-off families: code 1 with the
// family's text. Their own error records are built from it.
struct IdRefusal {
    std::uint8_t code = 1;
    std::string_view message;

    friend bool operator==(IdRefusal const&, IdRefusal const&) = default;
};

inline constexpr std::string_view export_invalid_request_message = "导出操作无效或已失效";
inline constexpr std::string_view print_invalid_request_message = "本次打印操作无效或已失效";

// Version-4 rule (file broker): any accepted form, version 4.
bool is_v4_operation_id(std::string_view text);
// Canonical-id rule (export and share): 36 bytes, not nil, canonical after ASCII lowering.
std::expected<Uuid, IdRefusal> parse_operation_id(std::string_view text);
// Canonical-id rule (photos and camera).
std::expected<Uuid, PhotoError> parse_photo_operation_id(std::string_view text);
// Exact canonical-id rule (print hand-off): 36 bytes, not nil, canonical byte for byte.
std::expected<Uuid, IdRefusal> parse_print_operation_id(std::string_view text);
// Canonical version-4 rule (inline LAN and scan commands): version 4, canonical byte for byte.
bool is_canonical_v4_uuid(std::string_view text);
// Strict version-4 rule (results delivered by a LAN or scan party): also the RFC variant.
std::optional<Uuid> parse_v4_operation_id(std::string_view text);

inline constexpr std::string_view invalid_generation_message = "操作代际无效";

// The file broker's generation: 1 to 20 decimal digits, no leading zero, fits in 64 bits.
std::expected<std::uint64_t, std::string> parse_generation(std::string_view text);

// ---------------------------------------------------------------------------
// Deadlines

using Deadline = platform::Instant;
using ClockHandle = std::shared_ptr<platform::MonotonicClock const>;

inline Deadline deadline_after(platform::MonotonicClock const& clock, std::chrono::nanoseconds duration)
{
    return clock.now().plus(duration);
}

// A deadline has passed when the reading is at or after it.
inline bool deadline_has_passed(Deadline deadline, platform::Instant now) { return now >= deadline; }
inline bool deadline_has_passed(Deadline deadline, platform::MonotonicClock const& clock)
{
    return deadline_has_passed(deadline, clock.now());
}

inline Deadline earlier_deadline(Deadline a, Deadline b) { return a < b ? a : b; }

// ---------------------------------------------------------------------------
// Stop signal and liveness

using StopReceiver = framework::Watch<bool>::Receiver;

// The sending side of a stop signal. It can only ever send true.
class StopSender {
public:
    void stop() { m_sender.send(true); }
    StopReceiver receiver() const { return m_sender.subscribe(); }

private:
    friend std::pair<StopSender, StopReceiver> new_stop_signal();
    explicit StopSender(framework::Watch<bool>::Sender sender)
        : m_sender(std::move(sender))
    {
    }
    framework::Watch<bool>::Sender m_sender;
};

std::pair<StopSender, StopReceiver> new_stop_signal();

inline bool stop_requested(StopReceiver const& receiver) { return *receiver.borrow(); }

// True while the operation a wait runs for is still its broker's current one. Shared
// by both sides of a wait and called from any task, any number of times.
class LivenessCallback {
public:
    explicit LivenessCallback(std::function<bool()> check)
        : m_check(std::make_shared<std::function<bool()> const>(std::move(check)))
    {
    }

    static LivenessCallback always_true()
    {
        return LivenessCallback([] { return true; });
    }

    bool operator()() const { return (*m_check)(); }

private:
    std::shared_ptr<std::function<bool()> const> m_check;
};

// ---------------------------------------------------------------------------
// Wait status and the wait-state check

enum class WaitStatus : std::uint8_t {
    Live = 255,
    Busy = 0,
    Stopped = 1,
    Expired = 2,
    Closed = 3,
};

// Live, Stopped or Expired. Stop and deadline are tested before and after the
// callback, which may wait for a broker lock; what happens meanwhile wins.
WaitStatus wait_state_check(StopReceiver const& stop, Deadline deadline, LivenessCallback const& liveness,
    platform::MonotonicClock const& clock = *platform::system_monotonic_clock());

template <class V>
using WaitOutcome = std::expected<V, WaitStatus>;

// The production figures of the waits; tests pass shorter ones.
struct WaitTimings {
    std::chrono::nanoseconds tick = std::chrono::milliseconds(5);
    std::chrono::nanoseconds probe = std::chrono::seconds(3);
    std::chrono::nanoseconds wait_task = std::chrono::seconds(12);
    std::chrono::nanoseconds retire_drain = std::chrono::seconds(5);
    std::chrono::nanoseconds scope_teardown = std::chrono::milliseconds(500);
};

// ---------------------------------------------------------------------------
// Host-call flags

enum class HostCallFlag : std::uint8_t {
    HostCall = 0,   // a host call or wait task is running
    RetireDrain = 1 // a retire drain is running
};

struct HostCallFlags {
    std::array<std::atomic<std::uint8_t>, 2> bytes {};

    bool is_set(HostCallFlag flag) const { return bytes[static_cast<std::size_t>(flag)].load() != 0; }
};

std::shared_ptr<HostCallFlags> new_host_call_flag();

// Holds one claimed byte of a broker's host-call flags and clears it when released
// or destroyed.
class FlagGuard {
public:
    // Claims the byte by changing it from 0 to 1; none when it was already set.
    static std::optional<FlagGuard> claim(std::shared_ptr<HostCallFlags> flags, HostCallFlag flag);

    FlagGuard(FlagGuard&& other) noexcept
        : m_flags(std::move(other.m_flags))
        , m_flag(other.m_flag)
    {
    }
    FlagGuard& operator=(FlagGuard&&) = delete;
    ~FlagGuard() { release(); }

    void release();

private:
    FlagGuard(std::shared_ptr<HostCallFlags> flags, HostCallFlag flag)
        : m_flags(std::move(flags))
        , m_flag(flag)
    {
    }
    std::shared_ptr<HostCallFlags> m_flags;
    HostCallFlag m_flag;
};

// ---------------------------------------------------------------------------
// The host's monotonic clock

// The clock of the native host, read by the hand-off brokers. Only `reading`, an
// optional count of nanoseconds, is used; the two operations before it keep the
// host interface's slot order.
class MonotonicClock {
public:
    virtual ~MonotonicClock() = default;
    std::uint64_t first_unused() const { return first_unused_impl(); }
    std::uint64_t second_unused() const { return second_unused_impl(); }
    std::optional<std::uint64_t> reading() const { return reading_impl(); }

protected:
    virtual std::uint64_t first_unused_impl() const = 0;
    virtual std::uint64_t second_unused_impl() const = 0;
    virtual std::optional<std::uint64_t> reading_impl() const = 0;
};

// This platform has no host: every operation answers nothing.
class NoMonotonicClock final : public MonotonicClock {
protected:
    std::uint64_t first_unused_impl() const override { return 0; }
    std::uint64_t second_unused_impl() const override { return 0; }
    std::optional<std::uint64_t> reading_impl() const override { return std::nullopt; }
};

std::shared_ptr<MonotonicClock> new_no_monotonic_clock();

// ---------------------------------------------------------------------------
// Delivery slot

namespace fault {
inline constexpr std::string_view factory_runs_once = "factory runs once";
inline constexpr std::string_view first_poll_created_future = "first poll created future";
inline constexpr std::string_view delivery_is_consumed_once = "delivery is consumed once";
} // namespace fault

// One delivered value on its way from a host task to a waiting side. The value is
// taken at most once; a value nobody takes goes to the drain instead of being lost.
template <class V>
class DeliverySlot {
public:
    using Drain = std::move_only_function<void(V)>;

    DeliverySlot(V value, std::optional<Drain> drain)
        : m_value(std::move(value))
        , m_drain(std::move(drain))
    {
    }
    // A moved-from slot holds the consumed marker and no drain.
    DeliverySlot(DeliverySlot&& other) noexcept
        : m_value(std::exchange(other.m_value, std::nullopt))
        , m_drain(std::exchange(other.m_drain, std::nullopt))
    {
    }
    DeliverySlot& operator=(DeliverySlot&&) = delete;
    ~DeliverySlot() { drop(); }

    bool is_consumed() const { return !m_value.has_value(); }

    // The value for the waiter; the drain is dropped uncalled.
    V take() &&
    {
        if (!m_value)
            framework::fatal(fault::delivery_is_consumed_once);
        V value = std::move(*m_value);
        m_value.reset();
        m_drain.reset();
        return value;
    }

private:
    void drop()
    {
        std::optional<V> value = std::exchange(m_value, std::nullopt);
        std::optional<Drain> drain = std::exchange(m_drain, std::nullopt);
        if (drain && *drain && value)
            (*drain)(std::move(*value));
        // Otherwise the value, if any, and the drain, if any, end here uncalled.
    }

    std::optional<V> m_value; // empty is the consumed marker
    std::optional<Drain> m_drain;
};

template <class V>
V take_delivery(DeliverySlot<V>&& slot)
{
    return std::move(slot).take();
}

template <class V>
void drop_delivery_slot(DeliverySlot<V>&& slot)
{
    [[maybe_unused]] DeliverySlot<V> ending(std::move(slot));
}

template <class V>
struct Delivered {
    DeliverySlot<V> slot;
};

// The host task ended without a value: Stopped or Expired.
struct Ended {
    WaitStatus status;
};

template <class V>
using DeliveryMessage = std::variant<Delivered<V>, Ended>;

template <class V>
using DeliverySender = framework::oneshot::Sender<DeliveryMessage<V>>;
template <class V>
using DeliveryReceiver = framework::oneshot::Receiver<DeliveryMessage<V>>;

template <class V>
std::pair<DeliverySender<V>, DeliveryReceiver<V>> new_delivery_channel()
{
    return framework::oneshot::channel<DeliveryMessage<V>>();
}

// ---------------------------------------------------------------------------
// Host task and waiting side

// Starts the host call and returns its pending answer. The callable must outlive the
// awaitable it returns (the host task keeps it until the answer is in).
template <class V>
using HostFactory = std::move_only_function<asio::awaitable<V>()>;

template <class V>
using DrainCallback = std::move_only_function<void(V)>;

// The host side of a wait: starts the host call only while the wait is live and sends
// what comes of it.
template <class V>
class LazyFactoryFuture {
public:
    LazyFactoryFuture(Deadline deadline, StopReceiver stop, LivenessCallback liveness, HostFactory<V> factory,
        std::optional<DrainCallback<V>> drain, DeliverySender<V> sender, FlagGuard flag, ClockHandle clock)
        : m_deadline(deadline)
        , m_stop(std::move(stop))
        , m_liveness(std::move(liveness))
        , m_factory(std::move(factory))
        , m_drain(std::move(drain))
        , m_sender(std::move(sender))
        , m_flag(std::move(flag))
        , m_clock(std::move(clock))
    {
    }
    LazyFactoryFuture(LazyFactoryFuture&&) = default;

    static asio::awaitable<void> run(LazyFactoryFuture self)
    {
        std::optional<V> value;
        auto status = WaitStatus::Live;
        if (!self.m_call) {
            status = self.check();
            if (status == WaitStatus::Live) {
                auto call = self.take_factory();
                status = self.check();
                if (status == WaitStatus::Live)
                    self.m_call.emplace(std::move(call));
                // Not live: the factory ends here without being called.
            }
        }
        if (status == WaitStatus::Live) {
            if (!self.m_call)
                framework::fatal(fault::first_poll_created_future);
            value.emplace(co_await (*self.m_call)());
        }

        // The broker's flag is free again before anything is sent.
        self.m_call.reset();
        self.m_factory.reset();
        self.m_flag.release();

        auto sender = std::move(*self.m_sender);
        self.m_sender.reset();
        if (!value) {
            (void)std::move(sender).send(Ended { status });
            co_return;
        }
        DeliverySlot<V> slot(std::move(*value), std::move(self.m_drain));
        if (self.check() != WaitStatus::Live)
            co_return; // the slot drains as it goes out of scope
        // If the waiter is gone the message comes back and its slot drains here.
        (void)std::move(sender).send(Delivered<V> { std::move(slot) });
    }

private:
    WaitStatus check() const { return wait_state_check(m_stop, m_deadline, m_liveness, *m_clock); }

    HostFactory<V> take_factory()
    {
        if (!m_factory)
            framework::fatal(fault::factory_runs_once);
        auto factory = std::move(*m_factory);
        m_factory.reset();
        return factory;
    }

    Deadline m_deadline;
    StopReceiver m_stop;
    LivenessCallback m_liveness;
    std::optional<HostFactory<V>> m_factory;
    std::optional<HostFactory<V>> m_call; // the created host call, not yet or being run
    std::optional<DrainCallback<V>> m_drain;
    std::optional<DeliverySender<V>> m_sender;
    FlagGuard m_flag;
    ClockHandle m_clock;
};

template <class V>
void spawn_host_task(asio::any_io_executor executor, LazyFactoryFuture<V> task)
{
    framework::spawn_detached(std::move(executor), LazyFactoryFuture<V>::run(std::move(task)));
}

namespace detail {

// Ends every wait the same way, also when the waiting task is destroyed: the host
// task is told to stop, then the channel closes (a message inside drains its slot).
template <class V>
struct FinishWait {
    StopSender& stop;
    DeliveryReceiver<V>& delivery;
    ~FinishWait()
    {
        stop.stop();
        delivery.close();
    }
};

} // namespace detail

// The waiting side: the delivered value, or Stopped, Expired or Closed. Each pass
// re-checks the wait, then waits on four branches tried in a fixed order: stop
// signal changed, deadline reached, channel ready, tick elapsed.
template <class V>
asio::awaitable<WaitOutcome<V>> await_delivery(StopSender stop, StopReceiver stop_receiver, LivenessCallback liveness,
    Deadline deadline, DeliveryReceiver<V> delivery, ClockHandle clock,
    std::chrono::nanoseconds tick = std::chrono::milliseconds(5))
{
    detail::FinishWait<V> finish { stop, delivery };
    auto event = std::make_shared<framework::WakeEvent>(co_await asio::this_coro::executor);
    auto stop_subscription = stop_receiver.subscribe([event] { event->notify(); });
    auto delivery_subscription = delivery.subscribe([event] { event->notify(); });

    for (;;) {
        auto const status = wait_state_check(stop_receiver, deadline, liveness, *clock);
        if (status != WaitStatus::Live)
            co_return std::unexpected(status);

        // Both timers are built anew for every pass.
        auto const pass_start = std::chrono::steady_clock::now();
        auto const tick_at = pass_start + tick;
        auto const deadline_at = pass_start + std::min<std::chrono::nanoseconds>(deadline.since(clock->now()), tick);
        auto const wake_at = std::min(tick_at, deadline_at);

        for (;;) {
            if (stop_receiver.has_changed()) {
                stop_receiver.mark_seen();
                break;
            }
            if (deadline_has_passed(deadline, *clock))
                co_return std::unexpected(WaitStatus::Expired);
            auto received = delivery.try_receive();
            if (received.index() == 2)
                co_return std::unexpected(WaitStatus::Closed);
            if (received.index() == 0) {
                auto message = std::move(std::get<0>(received));
                if (auto* ended = std::get_if<Ended>(&message))
                    co_return std::unexpected(ended->status);
                auto slot = std::move(std::get<Delivered<V>>(message).slot);
                auto const now_status = wait_state_check(stop_receiver, deadline, liveness, *clock);
                if (now_status != WaitStatus::Live)
                    co_return std::unexpected(now_status); // the slot drains here
                co_return take_delivery(std::move(slot));
            }
            if (std::chrono::steady_clock::now() >= tick_at)
                break;
            co_await event->wait_until(wake_at);
        }
    }
}

// ---------------------------------------------------------------------------
// The three patterns

// Everything a wait needs that is not the host call itself.
//
// GCC 12 destroys a braced temporary twice when it is built inside a co_await
// expression (`co_await host_call_wait(WaitSetup { ... }, ...)`): build the setup as
// a named variable first and move it in. Remove this note once the compiler is 13+.
struct WaitSetup {
    std::shared_ptr<HostCallFlags> flags;
    Deadline deadline;
    LivenessCallback liveness;
    ClockHandle clock = platform::system_monotonic_clock();
    std::chrono::nanoseconds tick = std::chrono::milliseconds(5);
};

// The earlier of now + `limit` and `outer`.
inline Deadline bounded_deadline(platform::MonotonicClock const& clock, std::chrono::nanoseconds limit, Deadline outer)
{
    return earlier_deadline(deadline_after(clock, limit), outer);
}

// Host call awaited in place (patterns 1 and 2; they differ only in the deadline the
// caller computes). Busy when another host call of the broker is in flight.
//
// `claimed` is the broker's host-call byte when the caller claimed it already, so
// that nothing it changed before the call can meet a busy outcome; none claims it here.
template <class V>
asio::awaitable<WaitOutcome<V>> host_call_wait(WaitSetup setup, HostFactory<V> factory, std::optional<DrainCallback<V>> drain,
    std::optional<FlagGuard> claimed = std::nullopt)
{
    std::pair<StopSender, StopReceiver> stop = new_stop_signal();
    auto const status = wait_state_check(stop.second, setup.deadline, setup.liveness, *setup.clock);
    if (status != WaitStatus::Live)
        co_return std::unexpected(status);
    auto flag = claimed ? std::move(claimed) : FlagGuard::claim(setup.flags, HostCallFlag::HostCall);
    if (!flag)
        co_return std::unexpected(WaitStatus::Busy);
    std::pair<DeliverySender<V>, DeliveryReceiver<V>> channel = new_delivery_channel<V>();
    auto executor = co_await asio::this_coro::executor;
    spawn_host_task(executor,
        LazyFactoryFuture<V>(setup.deadline, stop.first.receiver(), setup.liveness, std::move(factory), std::move(drain),
            std::move(channel.first), std::move(*flag), setup.clock));
    co_return co_await await_delivery<V>(std::move(stop.first), std::move(stop.second), std::move(setup.liveness),
        setup.deadline, std::move(channel.second), std::move(setup.clock), setup.tick);
}

// Pattern 1: a host call awaited by a command, bounded by now + the probe time and
// the caller's deadline.
template <class V>
asio::awaitable<WaitOutcome<V>> host_probe_wait(WaitSetup setup, WaitTimings const& timings, Deadline caller_deadline,
    HostFactory<V> factory, std::optional<DrainCallback<V>> drain)
{
    setup.deadline = bounded_deadline(*setup.clock, timings.probe, caller_deadline);
    return host_call_wait<V>(std::move(setup), std::move(factory), std::move(drain));
}

// Pattern 2: a wait task of a hand-off step, bounded by now + the wait-task time and
// the operation's deadline.
template <class V>
asio::awaitable<WaitOutcome<V>> host_wait_task(WaitSetup setup, WaitTimings const& timings, Deadline operation_deadline,
    HostFactory<V> factory, std::optional<DrainCallback<V>> drain, std::optional<FlagGuard> claimed = std::nullopt)
{
    setup.deadline = bounded_deadline(*setup.clock, timings.wait_task, operation_deadline);
    return host_call_wait<V>(std::move(setup), std::move(factory), std::move(drain), std::move(claimed));
}

// The waiting side of a retire drain: a delivered value goes to `on_value` (none:
// it is dropped); status outcomes are ignored.
template <class V>
asio::awaitable<void> delivery_select_future(StopSender stop, StopReceiver stop_receiver, LivenessCallback liveness,
    Deadline deadline, DeliveryReceiver<V> delivery, ClockHandle clock, std::chrono::nanoseconds tick,
    std::optional<DrainCallback<V>> on_value)
{
    auto outcome = co_await await_delivery<V>(std::move(stop), std::move(stop_receiver), std::move(liveness), deadline,
        std::move(delivery), std::move(clock), tick);
    if (outcome && on_value && *on_value)
        (*on_value)(std::move(*outcome));
}

// Pattern 3: lets a cancel or teardown call finish after its operation is retired.
// `timeout` is the retire time (5 s) or the scope-teardown time (0.5 s). Spawns the
// host task and its waiting side, awaited by nobody; answers whether it did.
template <class V>
bool spawn_retire_drain(asio::any_io_executor executor, std::shared_ptr<HostCallFlags> flags, std::chrono::nanoseconds timeout,
    HostFactory<V> factory, std::optional<DrainCallback<V>> drain, std::optional<DrainCallback<V>> on_value,
    ClockHandle clock = platform::system_monotonic_clock(), std::chrono::nanoseconds tick = std::chrono::milliseconds(5))
{
    auto const deadline = deadline_after(*clock, timeout);
    auto liveness = LivenessCallback::always_true();
    auto [stop, stop_receiver] = new_stop_signal();
    if (wait_state_check(stop_receiver, deadline, liveness, *clock) != WaitStatus::Live)
        return false;
    auto flag = FlagGuard::claim(std::move(flags), HostCallFlag::RetireDrain);
    if (!flag)
        return false;
    auto [sender, receiver] = new_delivery_channel<V>();
    spawn_host_task(executor,
        LazyFactoryFuture<V>(deadline, stop.receiver(), liveness, std::move(factory), std::move(drain), std::move(sender),
            std::move(*flag), clock));
    framework::spawn_detached(executor,
        delivery_select_future<V>(std::move(stop), std::move(stop_receiver), std::move(liveness), deadline,
            std::move(receiver), std::move(clock), tick, std::move(on_value)));
    return true;
}

} // namespace core
