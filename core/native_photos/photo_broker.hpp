#pragma once

// The photo and camera broker: one operation at a time, handed to the photo host
// through the operation framework's waits, with liveness, retiring, expiry and the
// drain of late results.

#include "core/handoff/broker.hpp"
#include "core/native_mobile_wait/claimed_flag.hpp"
#include "core/native_mobile_wait/deadline.hpp"
#include "core/native_mobile_wait/host_clock.hpp"
#include "core/native_mobile_wait/stop_signal.hpp"
#include "core/native_mobile_wait/wait_patterns.hpp"
#include "core/native_photos/photo_error.hpp"
#include "core/native_photos/photo_host.hpp"
#include "core/native_photos/photo_records.hpp"
#include "framework/poisonable_mutex.hpp"
#include "platform/monotonic_clock.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace core::photos {

// The figures this family adds to the waits' own (12 s host calls, 5 s drains,
// 5 ms ticks); the defaults are the production ones, tests pass shorter ones.
struct PhotoTimings {
    std::chrono::nanoseconds operation_lifetime = std::chrono::seconds(180);
    std::chrono::nanoseconds read_call = std::chrono::seconds(10);
};

// The host-clock lifetime of an operation, whatever the program's own clock does.
inline constexpr std::uint64_t photo_lifetime_ns = 180'000'000'000;

struct PhotoOperationState {
    std::vector<PhotoFile> files; // delivered and not yet read, in the host's order
    std::set<std::string> read_tickets;
    bool files_delivered = false;
    PhotoPhase phase = PhotoPhase::reserved;
};

struct PhotoOperation {
    PhotoOperation(mobile_wait::Deadline deadline, mobile_wait::StopSender stop_signal, mobile_wait::Uuid operation_id, std::uint64_t monotonic_deadline,
        asio::any_io_executor executor)
        : deadline(deadline)
        , stop_signal(std::move(stop_signal))
        , operation_id(operation_id)
        , monotonic_deadline(monotonic_deadline)
        , executor(std::move(executor))
    {
    }

    mobile_wait::Deadline deadline;
    mobile_wait::StopSender stop_signal;
    mobile_wait::Uuid operation_id;
    std::uint64_t monotonic_deadline;
    framework::PoisonableMutex<PhotoOperationState> state;
    framework::PoisonableMutex<std::optional<PhotoKey>> key;
    std::atomic<bool> open { true };
    mobile_wait::FlagByte busy { 0 };
    std::atomic<bool> drain_started { false };
    // The runtime the operation began on; its drains and expiry run there.
    asio::any_io_executor executor;
};

using PhotoOperationHandle = std::shared_ptr<PhotoOperation>;

// The shared block behind each of the two brokers: its state is the current
// operation; the host clock of its services is the operations' `clock`.
struct PhotoBroker : handoff::HandoffBroker<PhotoOperationHandle, PhotoHost> {
    PhotoBroker(PhotoMode mode, handoff::HandoffServices services, PhotoTimings timings);

    std::atomic<std::uint8_t> enabled { 0 };
    PhotoMode mode;
    PhotoTimings timings;
    // Where reads decode the image they check; one read at a time uses it.
    std::mutex content_scratch_mutex;
    std::vector<std::uint8_t> content_scratch;
};

using PhotoBrokerHandle = std::shared_ptr<PhotoBroker>;

// The photos and the camera broker: one block each, told apart by type so that
// each is managed on its own; the mode byte follows from the type.
template <PhotoMode Mode>
struct PhotoModeBroker final : PhotoBroker {
    PhotoModeBroker(handoff::HandoffServices services, PhotoTimings timings)
        : PhotoBroker(Mode, std::move(services), timings)
    {
    }
};
using NativePhotosBroker = PhotoModeBroker<PhotoMode::photos>;
using NativeCameraBroker = PhotoModeBroker<PhotoMode::camera>;
using PhotosBrokerHandle = std::shared_ptr<NativePhotosBroker>;
using CameraBrokerHandle = std::shared_ptr<NativeCameraBroker>;

// `clock` is the host's clock; it takes the place of the services' own.
template <class Broker>
std::shared_ptr<Broker> new_photo_broker(std::shared_ptr<mobile_wait::MonotonicClock> clock, handoff::HandoffServices services = {},
    PhotoTimings timings = {})
{
    services.host_clock = std::move(clock);
    return std::make_shared<Broker>(std::move(services), timings);
}

std::expected<std::shared_ptr<PhotoHost>, PhotoError> photo_host(PhotoBroker& broker);
std::expected<std::shared_ptr<PhotoHost>, PhotoError> photo_host_or_unsupported(PhotoBroker& broker);
std::expected<PhotoKey, PhotoError> recorded_photo_key(PhotoOperation& operation);
// An operation id and a generation by the canonical-id rule.
std::expected<PhotoKey, PhotoError> parse_photo_ids(std::string_view operation_id, std::string_view generation);
std::expected<PhotoOperationHandle, PhotoError> find_photo_operation(PhotoBroker& broker, std::string_view operation_id,
    std::string_view generation);
bool photo_operation_is_open(PhotoBroker const& broker, PhotoOperation const& operation);
bool photo_operation_is_current(PhotoBroker& broker, PhotoOperationHandle const& operation);

void retire_photo_operation(PhotoBrokerHandle const& broker, PhotoOperationHandle const& operation, PhotoPhase phase);

// The drain of every host call: takes an outcome that no waiter took.
mobile_wait::DrainCallback<PhotoHostOutcome> photo_result_closure(PhotoBrokerHandle broker, PhotoOperationHandle operation);

asio::awaitable<PhotoHostOutcome> photo_host_call(PhotoBrokerHandle broker, PhotoOperationHandle operation,
    PhotoHostRequest request, std::chrono::nanoseconds timeout);

asio::awaitable<void> photo_expiry_task(std::weak_ptr<PhotoBroker> broker, std::weak_ptr<PhotoOperation> operation,
    mobile_wait::StopReceiver stop, mobile_wait::Deadline deadline);

// Coroutines take their texts by value: they outlive the caller's frame.
struct ClaimedPhotoOperation {
    PhotoOperationHandle operation;
    mobile_wait::ClaimedFlag busy; // taken by one activate, status or read at a time
};

// The operation these ids name, with its busy flag held: busy (code 2) when
// another activate, status or read holds it.
std::expected<ClaimedPhotoOperation, PhotoError> claim_photo_operation(PhotoBroker& broker, std::string_view operation_id,
    std::string_view generation);
// The same for a command that needs the host: a broker without one refuses first.
std::expected<ClaimedPhotoOperation, PhotoError> claim_hosted_photo_operation(PhotoBroker& broker,
    std::string_view operation_id, std::string_view generation);

asio::awaitable<std::expected<PhotoBeginReceipt, PhotoError>> begin_photo_operation(PhotoBrokerHandle broker,
    std::string operation_id);
std::expected<PhotoStatusReceipt, PhotoError> photo_status_snapshot(PhotoOperation& operation);
asio::awaitable<std::expected<PhotoStatusReceipt, PhotoError>> sync_photo_status(PhotoBrokerHandle broker,
    PhotoOperationHandle operation, PhotoHostRequest request);
asio::awaitable<std::expected<PhotoStatusReceipt, PhotoError>> activate_photo_operation(PhotoBrokerHandle broker,
    std::string operation_id, std::string generation);
asio::awaitable<std::expected<PhotoStatusReceipt, PhotoError>> photo_operation_status(PhotoBrokerHandle broker,
    std::string operation_id, std::string generation);
asio::awaitable<std::expected<PhotoReadReceipt, PhotoError>> read_photo_file(PhotoBrokerHandle broker,
    std::string operation_id, std::string generation, std::string ticket);
std::expected<PhotoCancelReceipt, PhotoError> cancel_photo_operation(PhotoBrokerHandle const& broker,
    std::string_view operation_id, std::string_view generation);

} // namespace core::photos
