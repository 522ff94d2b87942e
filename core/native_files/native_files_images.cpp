// Picking images through the open window, and handing each one's bytes to the
// page once.

#include "codec/sha256.hpp"
#include "codec/utf8.hpp"
#include "core/native_files/files_guard.hpp"
#include "core/native_files/files_waiting_calls.hpp"
#include "core/native_files/native_files.hpp"
#include "core/native_files/native_files_detail.hpp"
#include "core/native_mobile_wait/uuid.hpp"
#include "framework/app.hpp"
#include "framework/command_args.hpp"
#include "framework/dialog.hpp"
#include "platform/picked_file.hpp"

#include <nlohmann/json.hpp>

#include <cstring>
#include <optional>
#include <system_error>

namespace core::files {

using files_detail::dump;
using files_detail::files_guard;
using files_detail::operation_keys;

namespace {

// Both views point at string literals, so a value may outlive the bytes it was judged from.
struct Recognised {
    std::string_view mime;
    std::string_view extension;
};

// Judges by the leading bytes alone: the picked file's own extension is not consulted, and nothing
// behind the signature is decoded.
std::optional<Recognised> recognise(std::span<std::uint8_t const> bytes)
{
    constexpr std::uint8_t png[] = { 0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A };
    constexpr std::uint8_t jpeg[] = { 0xFF, 0xD8, 0xFF };
    if (bytes.size() >= sizeof png && std::memcmp(bytes.data(), png, sizeof png) == 0)
        return Recognised { "image/png", "png" };
    if (bytes.size() >= sizeof jpeg && std::memcmp(bytes.data(), jpeg, sizeof jpeg) == 0)
        return Recognised { "image/jpeg", "jpg" };
    // Bytes 4 to 7 hold the RIFF length, which differs from file to file, so they are skipped; the
    // two tags and the length make up the 12 bytes required.
    if (bytes.size() >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0 && std::memcmp(bytes.data() + 8, "WEBP", 4) == 0)
        return Recognised { "image/webp", "webp" };
    return std::nullopt;
}

// Builds the name shown to the page from the cleaned stem and the extension of the recognised
// type. A stem " .scan. " with "jpg" gives "scan.jpg": dots and spaces go from both ends, those
// inside stay.
std::string final_name(std::string_view working, std::size_t position, std::string_view extension)
{
    std::string kept;
    std::size_t count = 0;
    codec::for_each_code_point(working, [&](char32_t c) {
        if (codec::is_control_character(c) || is_forbidden_file_name_char(c))
            return true;
        // Only kept characters count towards the 64, and they are code points, not bytes, so the
        // cut never splits a UTF-8 sequence.
        codec::append_utf8(kept, c);
        return ++count < file_limits::image_name_chars;
    });
    // The position starts at 1, so a nameless third image gets a name with 3 in it.
    if (kept.empty())
        return "Quillarium-" + std::to_string(position) + "." + std::string(extension);
    auto const first = kept.find_first_not_of(". ");
    auto const last = kept.find_last_not_of(". ");
    std::string trimmed = first == std::string::npos ? std::string() : kept.substr(first, last - first + 1);
    return trimmed + "." + std::string(extension);
}

// One file as read without the lock, waiting to be checked and stored under it.
struct ReadImage {
    std::string working_name;
    std::vector<std::uint8_t> bytes;
};

// Both statuses carry the same three fields; a cancelled record simply has an empty file list.
nlohmann::ordered_json image_selection(std::string_view status, std::string const& operation_id,
    nlohmann::ordered_json files = nlohmann::ordered_json::array())
{
    nlohmann::ordered_json record;
    record["status"] = status;
    record["operationId"] = operation_id;
    record["files"] = std::move(files);
    return record;
}

// A selection record, or an error text.
using PickOutcome = std::expected<nlohmann::ordered_json, std::string>;

// Still the current operation? Takes the lock briefly.
asio::awaitable<std::expected<bool, std::string>> still_current(NativeFileBroker& broker, FileOperationHandle const& handle)
{
    // The lock goes when this returns, so a true answer can be outdated at once. It only saves
    // needless work; store_batch checks again under the lock it stores with.
    auto locked = co_await lock_file_broker(broker);
    if (!locked)
        co_return std::unexpected(locked.error());
    co_return file_operation_is_current(*locked, handle);
}

using PickedImages = std::expected<std::optional<std::vector<ReadImage>>, std::string>;

// Opens and reads each picked file in order; the lock is not held while reading.
asio::awaitable<PickedImages> read_picked(NativeFileBroker& broker, FileOperationHandle const& handle,
    std::vector<framework::DialogEntry> const& entries)
{
    // Three endings must stay apart: an error text, an empty optional for an operation that is
    // gone, and a list, which may itself be empty.
    auto const fail = [](std::string_view text) { return PickedImages(std::unexpected(std::string(text))); };
    std::vector<ReadImage> images;
    std::uint64_t total = 0;
    for (auto const& entry : entries) {
        // Asked before each file, so a cancel or expiry during a long batch stops it before the
        // next file is opened.
        auto current = co_await still_current(broker, handle);
        if (!current)
            co_return std::unexpected(current.error());
        if (!*current)
            co_return std::nullopt;

        // Only an entry that came as a path is queried here, ahead of the conversion; any other
        // entry is queried further down, once it has a local path.
        auto const* local = std::get_if<std::filesystem::path>(&entry);
        std::optional<platform::EntryKind> kind;
        if (local) {
            kind = platform::query_entry(*local);
            if (kind == platform::EntryKind::Link)
                co_return fail(file_text::image_is_link);
        }
        auto const path = framework::local_path_of(entry);
        // Stays in use when the stem is not valid UTF-8. Otherwise the stem drops only the last
        // extension: "page.1.png" gives "page.1", and final_name later adds the extension that
        // fits the content.
        std::string working = "Quillarium-image";
        if (path) {
            auto const stem = path->stem().string();
            if (codec::is_valid_utf8(stem))
                working = stem;
        }
        if (!path)
            co_return fail(file_text::image_unreadable);
        // Opening a FIFO or a device can block or act on the device, so these are
        // refused before the open rather than by its metadata.
        if (!local)
            kind = platform::query_entry(*path);
        if (kind == platform::EntryKind::Other)
            co_return fail(file_text::image_not_regular);
        auto file = platform::open_for_reading(*path);
        if (!file) {
            // The open never follows a final link: a link named by a URL, or one put
            // in place after the query, is the link case of the metadata check.
            if (file.error() == std::errc::too_many_symbolic_link_levels)
                co_return fail(file_text::image_not_regular);
            co_return fail(file_text::image_unreadable);
        }
        auto metadata = platform::read_metadata(*file);
        if (!metadata)
            co_return fail(file_text::image_no_metadata);
        // This metadata comes from the opened file, not from its path, so it describes the very
        // file that is read below even if the path was replaced after the query.
        if (metadata->kind != platform::EntryKind::Regular)
            co_return fail(file_text::image_not_regular);
        // The limit is one byte above the largest allowed image. A longer file therefore yields
        // 20971521 bytes and fails the size check below, without being read to its end. The
        // reported size is capped before the cast.
        auto bytes = platform::read_at_most(*file, file_limits::image_read_bytes,
            static_cast<std::size_t>(std::min<std::uint64_t>(metadata->size, file_limits::image_read_bytes)));
        file->close();
        if (!bytes)
            co_return fail(file_text::image_read_failed);
        if (bytes->size() > file_limits::max_image_bytes)
            co_return fail(file_text::image_too_large);
        // Five images of 20971520 bytes make exactly 104857600 and pass; one further byte is
        // refused. Checking after each file bounds what the batch holds in memory.
        total += bytes->size();
        if (total > file_limits::max_batch_bytes)
            co_return fail(file_text::batch_too_large);
        images.push_back({ std::move(working), std::move(*bytes) });
    }
    co_return images;
}

// Checks, names, hashes and stores the batch under the lock.
PickOutcome store_batch(LockedFileBroker& locked, FileOperationHandle const& handle, std::vector<ReadImage>& images,
    bool& selected)
{
    auto const fail = [](std::string_view text) { return std::unexpected(std::string(text)); };
    auto& broker = locked.broker();
    // The operation may have ended since the last file was read. This is a normal answer with a
    // value, yet `selected` stays false.
    if (!file_operation_is_current(locked, handle))
        return image_selection("cancelled", handle.operation_id);
    // Storing moves the phase on from claimed, so an operation can take one batch only.
    if (locked->current->phase != FilePhase::claimed)
        return fail(file_text::image_selection_phase);
    // An empty pick is refused here, as the reading loop passes it through as an empty list.
    if (images.empty() || images.size() > file_limits::max_pages)
        return fail(file_text::image_count);

    // The batch is built in locals and reaches the operation only after every image has passed. If
    // the fourth of five fails, the operation holds none of them.
    ImageMap map;
    auto files = nlohmann::ordered_json::array();
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < images.size(); ++i) {
        auto& image = images[i];
        auto const size = image.bytes.size();
        // Empty files are caught here; the reading step only looks for ones that are too large.
        if (size < 1 || size > file_limits::max_image_bytes)
            return fail(file_text::image_size);
        total += size;
        if (total > file_limits::max_batch_bytes)
            return fail(file_text::batch_too_large);
        auto const type = recognise(image.bytes);
        if (!type)
            return fail(file_text::image_content);
        auto name = final_name(image.working_name, i + 1, type->extension);
        // The ticket goes to the page in the metadata and is also the map key, so it is what the
        // page must send back to read this image.
        auto ticket = mobile_wait::draw_v4_uuid_text(broker.random());
        auto digest = codec::sha256_hex(image.bytes);

        nlohmann::ordered_json metadata;
        metadata["ticket"] = ticket;
        metadata["name"] = name;
        metadata["mime"] = type->mime;
        metadata["byteLength"] = static_cast<std::uint64_t>(size);
        metadata["sha256"] = digest;
        files.push_back(std::move(metadata));

        // The bytes are moved, not copied, so the type, the digest and the size have to be taken
        // before this point.
        SelectedImage selected_image { ticket, std::move(name), std::string(type->mime), std::move(digest), size,
            std::move(image.bytes) };
        map.insert_or_assign(std::move(ticket), std::move(selected_image));
    }
    auto& operation = *locked->current;
    operation.images = std::move(map);
    operation.phase = FilePhase::imagesSelected;
    // Set last, so every earlier return leaves it false. The caller needs this flag because a
    // cancelled record is a successful outcome too.
    selected = true;
    return image_selection("selected", handle.operation_id, std::move(files));
}

// Claims the operation, waits for the window, reads the files, then stores the batch. The broker
// lock is held for the claim, the brief checks and the storing, but not while the window is open
// or files are read, so a cancel can get in.
asio::awaitable<framework::Answer> pick_images(framework::Invoke& call, std::optional<FileBrokerTurn> turn)
{
    framework::CommandArgs args(call);
    auto read = broker_kit::read_guarded_call<NativeFileBroker>(args, "state", operation_keys, files_guard);
    if (!read)
        co_return read.error();
    auto const& [operation_id, generation] = read->texts;
    auto& broker = *read->state;

    auto claimed = co_await claim_file_operation(broker, operation_id, generation, std::move(turn));
    if (!claimed)
        co_return framework::error_message(claimed.error());
    // From here on, leaving the function in any way ends the operation, unless the claim is ended
    // with `keep` set.
    FileClaimGuard claim(broker, call.app->runtime().executor(), std::move(*claimed));
    auto const& handle = claim.handle();

    // Releases the claim before the answer is built. The guard's destructor then finds nothing
    // left to do.
    auto const cancelled = [&] {
        claim.release();
        return framework::json_answer(dump(image_selection("cancelled", handle.operation_id)));
    };
    auto const failed = [&](std::string_view text) {
        claim.release();
        return framework::error_message(text);
    };

    auto answer = co_await files_detail::wait_for_window(handle, broker.clock(), [&] {
        return framework::post_open_window(*call.app, call.webview.window,
            framework::OpenDialogRequest {
                "选择 Quillarium 作业图片（最多 20 页）",
                { framework::FileFilter { "Images", { "png", "jpg", "jpeg", "webp" } } },
                framework::AllowMultiple::Yes,
            });
    });
    if (!answer)
        co_return failed(answer.error());
    // Closing the window without a choice is answered as a cancelled selection, not as an error.
    if (std::holds_alternative<framework::DialogDismissed>(*answer))
        co_return cancelled();
    auto const& entries = std::get<std::vector<framework::DialogEntry>>(*answer);

    auto current = co_await still_current(broker, handle);
    if (!current)
        co_return failed(current.error());
    if (!*current)
        co_return cancelled();
    // The request sets no maximum, its title only mentions one, so the count is checked here
    // before any file is opened.
    if (entries.size() > file_limits::max_pages)
        co_return failed(file_text::too_many_files);

    auto images = co_await read_picked(broker, handle, entries);
    if (!images)
        co_return failed(images.error());
    if (!*images)
        co_return cancelled();

    auto locked = co_await lock_file_broker(broker);
    if (!locked)
        co_return failed(locked.error());
    bool selected = false;
    auto outcome = store_batch(*locked, handle, **images, selected);
    // Storing and ending the claim share one lock, so no waiting call sees the batch half settled.
    // Without a selection this takes the operation away; with one, the operation stays for the
    // reads that follow.
    claim.end_under(*locked, selected);
    if (!outcome)
        co_return framework::error_message(outcome.error());
    co_return framework::json_answer(dump(*outcome));
}

} // namespace

framework::Deferred native_pick_images(framework::Invoke& call) { return run_task_in_line(call, &pick_images); }

namespace {

// Hands over one image and uses up its ticket.
framework::Answer read_locked(LockedFileBroker& locked, std::string const& operation_id, std::string const& generation,
    std::string const& ticket)
{
    auto handle = check_file_operation(locked, operation_id, generation);
    if (!handle)
        return framework::error_message(handle.error());
    // Expiry may remove the operation that was just checked, so its presence, its key and its
    // phase are tested afterwards.
    expire_file_operation(locked);
    auto& state = locked.state();
    if (!state.current || !file_operation_key_matches(*state.current, *handle)
        || state.current->phase != FilePhase::imagesSelected)
        return framework::error_message(file_text::image_operation_gone);
    // Extracting removes the entry, which is what makes a ticket work once: a second read finds no
    // node. An unknown ticket leaves the other images untouched.
    auto node = state.current->images.extract(ticket);
    if (node.empty())
        return framework::error_message(file_text::image_ticket_invalid);
    // The last image ends the operation: with three images, the third read does so and a new
    // operation need not wait for the deadline. It is moved into a local first, so the state is
    // already empty when the stop is signalled.
    if (state.current->images.empty()) {
        FileOperation ended = std::move(*state.current);
        state.current.reset();
        drop_file_operation(std::move(ended));
    }
    // The extracted node owns the bytes on its own, apart from the operation, so the lock can go
    // before the answer is made.
    locked.unlock();
    return framework::bytes_answer(std::move(node.mapped().bytes));
}

} // namespace

framework::Deferred native_read_selected_image(framework::Invoke& call)
{
    framework::CommandArgs args(call);
    auto read = broker_kit::read_guarded_call<NativeFileBroker>(
        args, "state", std::array<std::string_view, 3> { "operationId", "generation", "ticket" }, files_guard);
    // A refusal also goes through the answer line, so it does not overtake answers to earlier
    // calls.
    if (!read)
        return answer_in_turn(call, read.error());
    auto& [operation_id, generation, ticket] = read->texts;

    // The lambda owns the three texts because the step may run only after this function has
    // returned, when the lock was busy.
    return run_locked_inline(*read->state,
        [id = std::move(operation_id), generation = std::move(generation), ticket = std::move(ticket)](
            LockedFileBroker& locked) { return read_locked(locked, id, generation, ticket); });
}

} // namespace core::files
