// Saving a document: the save window and its checks, then the commit that writes
// the bytes into a new file.

#include "codec/base64.hpp"
#include "codec/sha256.hpp"
#include "codec/sliced_decode.hpp"
#include "codec/utf8.hpp"
#include "core/broker_kit/document_limits.hpp"
#include "core/broker_kit/pdf_end.hpp"
#include "core/native_files/files_guard.hpp"
#include "core/native_files/files_waiting_calls.hpp"
#include "core/native_files/native_files.hpp"
#include "core/native_files/native_files_detail.hpp"
#include "core/native_files/native_files_scratch.hpp"
#include "core/native_mobile_wait/operation_id.hpp"
#include "framework/app.hpp"
#include "framework/command_args.hpp"
#include "framework/command_args_in_place.hpp"
#include "framework/dialog.hpp"
#include "framework/fatal.hpp"

#include <nlohmann/json.hpp>
#include <simdjson.h>
#include <sys/mman.h>

#include <cstring>
#include <optional>

namespace core::files {

using files_detail::dump;
using files_detail::files_guard;
using files_detail::operation_keys;

// ---------------------------------------------------------------------------
// Scratch buffers

ScratchBuffer::~ScratchBuffer()
{
    if (m_data)
        ::munmap(m_data, m_capacity);
}

bool ScratchBuffer::reserve(std::size_t size)
{
    if (size <= m_capacity)
        return true;
    // Whole huge pages, so that a system that gives them everywhere can; the room
    // itself asks for none: the first save faults it in, and fresh huge pages can
    // cost several times what small ones do (a virtual machine's host may back them
    // anew), while later saves reuse the room either way.
    constexpr std::size_t huge_page = 2 * 1024 * 1024;
    std::size_t const rounded = (size + huge_page - 1) / huge_page * huge_page;
    void* mapped = ::mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return false;
    if (m_data)
        ::munmap(m_data, m_capacity);
    m_data = static_cast<std::uint8_t*>(mapped);
    m_capacity = rounded;
    return true;
}

namespace {

void reserve_or_die(ScratchBuffer& buffer, std::size_t size)
{
    if (!buffer.reserve(size))
        framework::fatal("out of memory for the save buffers");
}

// ---------------------------------------------------------------------------
// Selection

nlohmann::ordered_json selection(std::string_view status, std::string const& operation_id,
    std::optional<std::string> ticket = std::nullopt, std::optional<std::string> name = std::nullopt)
{
    nlohmann::ordered_json record;
    record["status"] = status;
    record["operationId"] = operation_id;
    record["ticket"] = ticket ? nlohmann::ordered_json(*ticket) : nlohmann::ordered_json(nullptr);
    record["name"] = name ? nlohmann::ordered_json(*name) : nlohmann::ordered_json(nullptr);
    return record;
}

std::expected<SaveKind, std::string> read_kind(framework::Invoke const& call, framework::CommandArgs& args)
{
    auto text = args.string("kind");
    if (!text)
        return std::unexpected(text.error());
    if (auto kind = parse_save_kind(*text))
        return *kind;
    return std::unexpected(framework::argument_errors::invalid_type(call.command, "kind",
        "unknown variant `" + *text + "`, expected `pdf` or `csv`"));
}

// The outcome of the checks after the window: a selection record, or an error text.
using SelectionOutcome = std::expected<nlohmann::ordered_json, std::string>;

SelectionOutcome record_choice(LockedFileBroker& locked, FileOperationHandle const& handle,
    std::filesystem::path const& chosen, SaveKind kind, bool& selected)
{
    auto& broker = locked.broker();
    auto const cancelled = [&] { return selection("cancelled", handle.operation_id); };
    if (!file_operation_is_current(locked, handle))
        return cancelled();
    if (locked->current->phase != FilePhase::claimed)
        return std::unexpected(std::string(file_text::save_selection_phase));
    std::string const file_name = chosen.filename().string();
    if (file_name.empty() || !codec::is_valid_utf8(file_name))
        return std::unexpected(std::string(file_text::chosen_name_invalid));

    if (auto valid = validate_save_name(file_name, kind); !valid)
        return std::unexpected(valid.error());
    auto& files = broker.files();
    if (files.entry_exists(chosen))
        return std::unexpected(std::string(file_text::target_exists));
    auto const parent = chosen.parent_path();
    if (parent.empty())
        return std::unexpected(std::string(file_text::folder_invalid));
    auto folder = files.canonical(parent);
    if (!folder)
        return std::unexpected(std::string(file_text::folder_inaccessible));
    auto const identity = files.folder_identity(*folder);
    if (!identity)
        return std::unexpected(std::string(file_text::not_a_folder));
    if (!file_operation_is_current(locked, handle))
        return cancelled();

    auto ticket = mobile_wait::draw_v4_uuid_text(broker.random());
    auto& operation = *locked->current;
    operation.save_target = SaveTarget { ticket, *folder / file_name, *folder, file_name, kind, *identity };
    operation.phase = FilePhase::targetSelected;
    selected = true;
    return selection("selected", handle.operation_id, std::move(ticket), file_name);
}

asio::awaitable<framework::Answer> select_save_target(framework::Invoke& call, std::optional<FileBrokerTurn> turn)
{
    framework::CommandArgs args(call);
    std::optional<std::string> filename;
    std::optional<SaveKind> kind;
    auto read = broker_kit::read_guarded_call<NativeFileBroker>(args, "state", operation_keys, files_guard,
        [&](framework::CommandArgs& more) -> std::expected<void, std::string> {
            auto name = more.string("filename");
            if (!name)
                return std::unexpected(name.error());
            filename = std::move(*name);
            auto read_kind_of = read_kind(call, more);
            if (!read_kind_of)
                return std::unexpected(read_kind_of.error());
            kind = *read_kind_of;
            return {};
        });
    if (!read)
        co_return read.error();
    auto const& [operation_id, generation] = read->texts;
    auto& broker = *read->state;

    if (auto valid = validate_save_name(*filename, *kind); !valid)
        co_return framework::error_message(valid.error());

    auto claimed = co_await claim_file_operation(broker, operation_id, generation, std::move(turn));
    if (!claimed)
        co_return framework::error_message(claimed.error());
    FileClaimGuard claim(broker, call.app->runtime().executor(), std::move(*claimed));

    // The window opens on the main thread; its answer comes back through the channel.
    auto answer = co_await files_detail::wait_for_window(claim.handle(), broker.clock(), [&] {
        return framework::post_save_window(*call.app, call.webview.window,
            framework::SaveDialogRequest {
                "保存 Quillarium 文件（请选择新文件名）",
                *filename,
                { framework::FileFilter { std::string(save_kind_text(*kind)), { std::string(save_kind_text(*kind)) } } },
            });
    });
    if (!answer) {
        claim.release();
        co_return framework::error_message(answer.error());
    }
    if (std::holds_alternative<framework::DialogDismissed>(*answer)) {
        claim.release();
        co_return framework::json_answer(dump(selection("cancelled", claim.handle().operation_id)));
    }
    auto chosen = framework::local_path_of(std::get<framework::DialogEntry>(*answer));
    if (!chosen) {
        claim.release();
        co_return framework::error_message(file_text::not_a_local_file);
    }

    auto locked = co_await lock_file_broker(broker);
    if (!locked) {
        claim.release();
        co_return framework::error_message(locked.error());
    }
    bool selected = false;
    auto outcome = record_choice(*locked, claim.handle(), *chosen, *kind, selected);
    claim.end_under(*locked, selected);
    if (!outcome)
        co_return framework::error_message(outcome.error());
    co_return framework::json_answer(dump(*outcome));
}

} // namespace

framework::Deferred native_select_save_target(framework::Invoke& call) { return run_task_in_line(call, &select_save_target); }

// ---------------------------------------------------------------------------
// Commit

namespace {

struct CommitValues {
    std::string operation_id;
    std::string generation;
    std::string ticket;
    // The document's Base64 text, read in place (up to 44.7 MB).
    std::string_view content;
};

std::expected<CommitValues, std::string> read_commit_values(framework::InPlaceArgs& args)
{
    CommitValues values;
    for (auto [key, slot] : { std::pair { "operationId", &values.operation_id }, std::pair { "generation", &values.generation },
             std::pair { "ticket", &values.ticket } }) {
        auto found = args.string(key);
        if (!found)
            return std::unexpected(found.error());
        *slot = std::move(*found);
    }
    auto content = args.large_string("contentBase64");
    if (!content)
        return std::unexpected(content.error());
    values.content = *content;
    return values;
}

enum class ReadBack : std::uint8_t { same, differs, failed };

// Reads the file from its current offset a chunk at a time against the document;
// it is the same only when it also ends where the document does.
ReadBack compare_read_back(platform::SaveFileSystem& files, platform::TemporaryFile& file,
    std::span<std::uint8_t const> document, std::span<std::uint8_t> chunk)
{
    for (std::size_t done = 0; done < document.size();) {
        std::size_t const want = std::min(chunk.size(), document.size() - done);
        auto const read = files.read_back(file, chunk.first(want));
        if (!read)
            return ReadBack::failed;
        if (*read != want || std::memcmp(chunk.data(), document.data() + done, want) != 0)
            return ReadBack::differs;
        done += want;
    }
    auto const beyond = files.read_back(file, chunk.first(1));
    if (!beyond)
        return ReadBack::failed;
    return *beyond == 0 ? ReadBack::same : ReadBack::differs;
}

struct SaveReceipt {
    std::string name;
    std::uint64_t byte_length = 0;
    std::string sha256;
};

// The file steps before the first write. They run before the decoding, so that each
// slice is written as soon as it is decoded; what they find is answered only after
// the content checks, in the order the steps would have come after them.
struct PreparedFile {
    std::optional<platform::TemporaryFile> file;
    std::string_view failure; // why there is no file
};

PreparedFile prepare_file(NativeFileBroker& broker, FileOperationHandle const& handle, SaveTarget const& target)
{
    auto& files = broker.files();
    auto folder = files.canonical(target.folder);
    if (!folder || *folder != target.folder)
        return { {}, file_text::folder_changed };
    // Opened once: a parent swapped for a link after the check above is caught here,
    // and every later step works relative to this handle.
    auto opened = files.open_folder(target.folder);
    if (!opened || opened->identity() != target.folder_identity)
        return { {}, file_text::folder_changed };
    if (files.entry_exists_in(*opened, target.file_name))
        return { {}, file_text::target_appeared };
    if (!file_operation_alive(handle, broker.clock()))
        return { {}, file_text::gone_before_writing };
    auto temporary = files.create_temporary(std::move(*opened), broker.random());
    if (!temporary)
        return { {}, file_text::temporary_not_created };
    return { std::move(*temporary), {} };
}

// Steps from the content rules to the digest, the document decoded in slices that are
// written as they come and hashed one behind. The broker lock is held throughout.
std::expected<SaveReceipt, std::string_view> write_content(NativeFileBroker& broker, FileOperationHandle const& handle,
    SaveTarget const& target, std::string_view content)
{
    if (content.size() > broker_kit::max_document_base64)
        return std::unexpected(file_text::content_too_long);
    auto& scratch = broker.save_scratch();
    auto& files = broker.files();
    reserve_or_die(scratch.decoded, codec::base64_decode_capacity(content.size()));
    auto prepared = prepare_file(broker, handle, target);

    // A failed write ends the writing, not the decoding: a content error found later
    // is the answer.
    bool write_failed = false;
    codec::SlicedDecode decoding(std::span(scratch.decoded.data(), scratch.decoded.capacity()));
    auto const decoded_size = decoding.decode(content, [&](std::span<std::uint8_t const> slice) {
        if (prepared.file && !write_failed)
            write_failed = !files.write_all(*prepared.file, slice);
        return true;
    });
    if (!decoded_size)
        return std::unexpected(file_text::content_encoding);
    if (*decoded_size < 1 || *decoded_size > broker_kit::max_document_bytes)
        return std::unexpected(file_text::content_size);
    std::span<std::uint8_t const> const document(scratch.decoded.data(), *decoded_size);

    bool const content_ok = target.kind == SaveKind::csv ? !contains_nul_byte(document) && codec::is_valid_utf8(document)
                                                         : broker_kit::is_saved_pdf(document);
    if (!content_ok)
        return std::unexpected(file_text::content_rule);
    if (!prepared.file)
        return std::unexpected(prepared.failure);
    auto& temporary = *prepared.file;
    // Asked again here, where it comes after the decoding.
    auto const& clock = broker.clock();
    if (!file_operation_alive(handle, clock))
        return std::unexpected(file_text::gone_before_writing);
    // A save cannot outlive its operation, so a temporary file older than that is a
    // killed save's.
    files.sweep_leftovers(temporary, broker.timings().operation_lifetime);

    if (write_failed)
        return std::unexpected(file_text::write_failed);
    if (!files.flush(temporary))
        return std::unexpected(file_text::flush_failed);
    if (!file_operation_alive(handle, clock))
        return std::unexpected(file_text::gone_after_writing);

    if (!files.make_normal(temporary))
        return std::unexpected(file_text::move_failed);
    if (!files.move_no_replace(temporary, target.file_name)) {
        (void)files.make_temporary(temporary);
        return std::unexpected(file_text::move_failed);
    }
    // From here the file has the target name and stays. A move that may not survive
    // a power cut is not reported as saved.
    if (!files.sync_folder(temporary))
        return std::unexpected(file_text::read_back_failed);
    if (!files.rewind(temporary))
        return std::unexpected(file_text::read_back_failed);
    reserve_or_die(scratch.read_back, file_limits::read_back_chunk_bytes);
    auto const read_back = compare_read_back(
        files, temporary, document, std::span(scratch.read_back.data(), file_limits::read_back_chunk_bytes));
    temporary.close();
    if (read_back == ReadBack::failed)
        return std::unexpected(file_text::read_back_failed);
    if (read_back == ReadBack::differs)
        return std::unexpected(file_text::read_back_differs);

    return SaveReceipt { target.file_name, document.size(), codec::hex_lower(decoding.digest()) };
}

// Saves the text as sent, or unescaped when its decoding fails and it has JSON
// escapes (an escape is never Base64).
std::expected<SaveReceipt, std::string> write_document(NativeFileBroker& broker, FileOperationHandle const& handle,
    SaveTarget const& target, framework::InPlaceArgs& args, std::string_view content)
{
    auto written = write_content(broker, handle, target, content);
    if (!written && (written.error() == file_text::content_encoding || written.error() == file_text::content_too_long)) {
        if (auto unescaped = args.unescaped()) {
            if (!*unescaped)
                return std::unexpected(unescaped->error());
            written = write_content(broker, handle, target, **unescaped);
        }
    }
    if (!written)
        return std::unexpected(std::string(written.error()));
    return std::move(*written);
}

asio::awaitable<framework::Answer> commit_save(framework::Invoke& call, std::optional<FileBrokerTurn> turn)
{
    framework::CommandArgs args(call);
    std::optional<framework::InPlaceArgs> in_place; // the document stays in its payload
    std::optional<CommitValues> values;
    auto read = broker_kit::read_guarded_call<NativeFileBroker>(args, "state", {}, files_guard,
        [&](framework::CommandArgs&) -> std::expected<void, std::string> {
            auto read_values = read_commit_values(in_place.emplace(call, "contentBase64"));
            if (!read_values)
                return std::unexpected(read_values.error());
            values = std::move(*read_values);
            return {};
        });
    if (!read)
        co_return read.error();
    auto& broker = *read->state;

    auto locked = co_await lock_file_broker(broker, std::move(turn));
    if (!locked)
        co_return framework::error_message(locked.error());
    auto handle = check_file_operation(*locked, values->operation_id, values->generation);
    if (!handle)
        co_return framework::error_message(handle.error());
    expire_file_operation(*locked);
    auto& current = (*locked)->current;
    if (!current || !file_operation_key_matches(*current, *handle) || current->phase != FilePhase::targetSelected)
        co_return framework::error_message(file_text::save_gone);
    if (!mobile_wait::is_v4_operation_id(values->ticket) || !current->save_target || current->save_target->ticket != values->ticket)
        co_return framework::error_message(file_text::ticket_invalid);
    SaveTarget const target = std::move(*current->save_target);
    current->save_target.reset();
    current->phase = FilePhase::ticketUsed;

    // Whatever comes of the writing, the ticket is used up and the operation ends.
    auto outcome = write_document(broker, *handle, target, *in_place, values->content);
    take_file_operation(*locked, *handle);
    locked->unlock();

    if (!outcome)
        co_return framework::error_message(outcome.error());
    nlohmann::ordered_json receipt;
    receipt["status"] = "saved";
    receipt["operationId"] = values->operation_id;
    receipt["name"] = outcome->name;
    receipt["byteLength"] = outcome->byte_length;
    receipt["sha256"] = outcome->sha256;
    co_return framework::json_answer(dump(receipt));
}

} // namespace

framework::Deferred native_commit_save(framework::Invoke& call) { return run_task_in_line(call, &commit_save); }

} // namespace core::files
