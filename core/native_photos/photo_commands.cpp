/*
 * Turns each photo or camera command into one pass: read and guard the call, hand its texts to the
 * broker, then encode the receipt or the error as the answer. One set of templates serves both
 * families; the handle type a command is instantiated with picks the managed state, the limits and
 * the error wording. The capabilities commands stop after the guard and answer a record that needs
 * nothing from the broker. Ids, generations and tickets are passed on as unparsed text, so whether
 * they are well formed is not decided here.
 */
#include "core/native_photos/photo_commands.hpp"

#include "core/broker_kit/call_reader.hpp"
#include "core/broker_kit/document_limits.hpp"
#include "core/native_photos/photo_broker.hpp"
#include "core/native_photos/photos_guard.hpp"
#include "framework/command_args.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <expected>
#include <type_traits>

namespace core::photos {

namespace {

// Compares the types exactly, so a handle type other than CameraBrokerHandle falls to the photos
// family.
template <class Managed>
constexpr bool is_camera = std::is_same_v<Managed, CameraBrokerHandle>;
template <class Managed>
constexpr PhotoMode mode_of = is_camera<Managed> ? PhotoMode::camera : PhotoMode::photos;

// Camera commands answer every error, the host's own too, in camera wording.
template <class Managed>
framework::Answer error_of(PhotoError error)
{
    // For photos the message goes out as the broker returned it; for the camera it is replaced by
    // the table text of the same code.
    if constexpr (is_camera<Managed>)
        error = camera_error(std::move(error));
    return framework::error_answer(encode_photo_error(error).dump());
}

template <class Managed, class Receipt>
framework::Answer answer_of(std::expected<Receipt, PhotoError> const& result)
{
    if (!result)
        return error_of<Managed>(result.error());
    return framework::json_answer(encode_receipt(*result));
}

// Owns its texts, so a command can move them on into the broker's coroutines; they stand in the
// order of the keys asked for.
template <std::size_t N>
struct Taken {
    PhotoBrokerHandle broker;
    std::array<std::string, N> texts;
};

// The window, the state, then each text by key; only then the window check.
template <class Managed, std::size_t N>
std::expected<Taken<N>, framework::Answer> take(framework::Invoke const& call, std::array<std::string_view, N> keys)
{
    framework::CommandArgs args(call);
    // error_of goes in with the window check, so a refusal there can carry the family's own
    // wording.
    auto read = broker_kit::read_guarded_call<Managed, N>(
        args, "state", keys, broker_kit::window_guard(check_photos_main_window, error_of<Managed>));
    if (!read)
        return std::unexpected(std::move(read.error()));
    // The family's handle type ends here: from now on both families hold a plain
    // PhotoBrokerHandle, and only the Managed parameter still tells them apart.
    return Taken<N> { *read->state, std::move(read->texts) };
}

// The order in these three arrays fixes what texts[0], texts[1] and texts[2] mean in the commands
// below, so a change here has to be made at each use too.
constexpr std::array<std::string_view, 1> begin_keys { "operationId" };
constexpr std::array<std::string_view, 2> key_keys { "operationId", "generation" };
constexpr std::array<std::string_view, 3> read_keys { "operationId", "generation", "ticket" };

template <class Managed>
framework::Answer capabilities(framework::Invoke& call)
{
    // There are no texts to read, but the window and the state are still required, so a call that
    // fails on either gets an error and not the record.
    auto taken = take<Managed>(call, std::array<std::string_view, 0> {});
    if (!taken)
        return taken.error();
    return framework::json_answer(encode_media_capabilities(mode_of<Managed>));
}

// An asio awaitable starts running only when it is awaited, and `call` is held by reference, so
// the Invoke has to live at least until then.
template <class Managed>
asio::awaitable<framework::Answer> begin(framework::Invoke& call)
{
    auto taken = take<Managed>(call, begin_keys);
    if (!taken)
        co_return taken.error();
    // These names refer into `taken`, which lives in the coroutine frame and so stays valid across
    // the co_await.
    auto& [broker, texts] = *taken;
    co_return answer_of<Managed>(co_await begin_photo_operation(broker, std::move(texts[0])));
}

template <class Managed>
asio::awaitable<framework::Answer> activate(framework::Invoke& call)
{
    auto taken = take<Managed>(call, key_keys);
    if (!taken)
        co_return taken.error();
    auto& [broker, texts] = *taken;
    co_return answer_of<Managed>(co_await activate_photo_operation(broker, std::move(texts[0]), std::move(texts[1])));
}

template <class Managed>
asio::awaitable<framework::Answer> status(framework::Invoke& call)
{
    auto taken = take<Managed>(call, key_keys);
    if (!taken)
        co_return taken.error();
    auto& [broker, texts] = *taken;
    co_return answer_of<Managed>(co_await photo_operation_status(broker, std::move(texts[0]), std::move(texts[1])));
}

template <class Managed>
asio::awaitable<framework::Answer> read(framework::Invoke& call)
{
    auto taken = take<Managed>(call, read_keys);
    if (!taken)
        co_return taken.error();
    auto& [broker, texts] = *taken;
    // All three arguments are plain strings, so the compiler would not notice a swap; the order is
    // operation id, generation, ticket.
    co_return answer_of<Managed>(
        co_await read_photo_file(broker, std::move(texts[0]), std::move(texts[1]), std::move(texts[2])));
}

template <class Managed>
asio::awaitable<framework::Answer> cancel(framework::Invoke& call)
{
    auto taken = take<Managed>(call, key_keys);
    if (!taken)
        co_return taken.error();
    auto& [broker, texts] = *taken;
    // The broker answers a cancel directly, so nothing is awaited and co_return alone makes this a
    // coroutine.
    co_return answer_of<Managed>(cancel_photo_operation(broker, texts[0], texts[1]));
}

} // namespace

std::string encode_media_capabilities(PhotoMode mode)
{
    // Photos report 20 pages and 104857600 batch bytes, the camera 1 page and 12582912; the
    // remaining fields are the same for both.
    auto const limits = photo_mode_limits(mode);
    nlohmann::ordered_json out;
    out["version"] = 1;
    out["platform"] = broker_kit::platform_word;
    out["implemented"] = false;
    out["supported"] = false;
    out["hardwareValidated"] = false;
    out["maxPages"] = limits.max_pages;
    out["maxOutputBytes"] = photo_max_file_bytes;
    out["maxBatchBytes"] = limits.max_batch_bytes;
    // Three minutes, written as a literal: the record is built without a broker, so its timings
    // have no effect on this value.
    out["ttlMs"] = 180'000;
    return out.dump();
}

// Plain functions give the command table addresses to store. In both families capabilities returns
// its answer directly and the other five return an awaitable.
framework::Answer native_photos_capabilities(framework::Invoke& call) { return capabilities<PhotosBrokerHandle>(call); }
asio::awaitable<framework::Answer> native_photos_begin(framework::Invoke& call) { return begin<PhotosBrokerHandle>(call); }
asio::awaitable<framework::Answer> native_photos_activate(framework::Invoke& call) { return activate<PhotosBrokerHandle>(call); }
asio::awaitable<framework::Answer> native_photos_status(framework::Invoke& call) { return status<PhotosBrokerHandle>(call); }
asio::awaitable<framework::Answer> native_photos_read(framework::Invoke& call) { return read<PhotosBrokerHandle>(call); }
asio::awaitable<framework::Answer> native_photos_cancel(framework::Invoke& call) { return cancel<PhotosBrokerHandle>(call); }
framework::Answer native_camera_capabilities(framework::Invoke& call) { return capabilities<CameraBrokerHandle>(call); }
asio::awaitable<framework::Answer> native_camera_begin(framework::Invoke& call) { return begin<CameraBrokerHandle>(call); }
asio::awaitable<framework::Answer> native_camera_activate(framework::Invoke& call) { return activate<CameraBrokerHandle>(call); }
asio::awaitable<framework::Answer> native_camera_status(framework::Invoke& call) { return status<CameraBrokerHandle>(call); }
asio::awaitable<framework::Answer> native_camera_read(framework::Invoke& call) { return read<CameraBrokerHandle>(call); }
asio::awaitable<framework::Answer> native_camera_cancel(framework::Invoke& call) { return cancel<CameraBrokerHandle>(call); }

} // namespace core::photos
