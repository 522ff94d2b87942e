/*
 * Keeps the single file operation the broker allows at a time, from begin through claim to its end
 * by cancel, release or expiry. The begin and cancel commands pass the window guard and then run a
 * step under the broker lock. Code outside the lock works with a handle, which shares the
 * operation's cancelled flag and stop sender; its id and generation must match the current
 * operation before that one is claimed or dropped. Deadlines are enforced both by the lookups,
 * which drop a stale operation first, and by a detached expiry task. The checks on save names are
 * here too.
 */
#include "core/native_files/native_files.hpp"

#include "codec/utf8.hpp"
#include "core/broker_kit/document_limits.hpp"
#include "core/broker_kit/expiry_task.hpp"
#include "core/broker_kit/text_list.hpp"
#include "core/native_files/files_guard.hpp"
#include "core/native_files/files_waiting_calls.hpp"
#include "core/native_files/native_files_detail.hpp"
#include "core/native_files/native_files_generation.hpp"
#include "core/native_files/native_files_scratch.hpp"
#include "core/native_mobile_wait/operation_id.hpp"
#include "framework/app.hpp"
#include "framework/command_args.hpp"

#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstring>

namespace core::files {

using files_detail::dump;
using files_detail::files_guard;
using files_detail::operation_keys;

// ---------------------------------------------------------------------------
// Records

std::string_view save_kind_text(SaveKind kind) { return kind == SaveKind::pdf ? "pdf" : "csv"; }

std::optional<SaveKind> parse_save_kind(std::string_view text)
{
    if (text == "pdf")
        return SaveKind::pdf;
    if (text == "csv")
        return SaveKind::csv;
    return std::nullopt;
}

// The keys are drawn afresh for each constructed hash, so the same text hashes differently in
// another one; hash values must not be stored or compared between them.
KeyedTextHash::KeyedTextHash()
{
    std::array<std::uint8_t, 16> keys {};
    platform::system_random_source().fill(keys);
    std::memcpy(&m_k0, keys.data(), 8);
    std::memcpy(&m_k1, keys.data() + 8, 8);
}

std::size_t KeyedTextHash::operator()(std::string const& text) const
{
    // A keyed multiply-xorshift over 8-byte words; the keys change the collisions.
    auto mix = [](std::uint64_t x) {
        x ^= x >> 32;
        x *= 0xd6e8feb86659fd93ULL;
        x ^= x >> 32;
        x *= 0xd6e8feb86659fd93ULL;
        x ^= x >> 32;
        return x;
    };
    // The length goes into the start value because the tail is padded with zeros: "a" and "a"
    // followed by a zero byte give the same tail word, but start from sizes 1 and 2.
    std::uint64_t h = m_k0 ^ (text.size() * 0x9e3779b97f4a7c15ULL);
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        h = mix(h ^ word ^ m_k1) + m_k0;
    }
    std::uint64_t tail = 0;
    // Takes the 0 to 7 bytes left over. For 20 bytes the loop reads two words and stops at i = 16,
    // leaving 4; for 16 bytes nothing is copied and the tail stays zero.
    std::memcpy(&tail, text.data() + i, text.size() - i);
    return static_cast<std::size_t>(mix(h ^ tail ^ m_k1));
}

// The flag and the stop sender are shared, not duplicated, so a handle can still see or signal the
// end after the operation itself is gone.
FileOperationHandle handle_of(FileOperation const& operation)
{
    return { operation.operation_id, operation.deadline, operation.cancelled, operation.stop, operation.generation };
}

// A service left null falls back to the platform's own. The default random source is wrapped with
// an empty owner, so the pointer refers to the platform's object and never deletes it.
NativeFileBroker::NativeFileBroker(FileBrokerTimings timings, FileBrokerServices services)
    : m_timings(timings)
    , m_clock(services.clock ? std::move(services.clock) : platform::system_monotonic_clock())
    , m_files(services.files ? std::move(services.files) : platform::posix_save_file_system())
    , m_random(services.random ? std::move(services.random)
                               : std::shared_ptr<platform::RandomSource>(std::shared_ptr<void>(), &platform::system_random_source()))
    , m_save_scratch(std::make_unique<SaveScratch>())
{
}

// Defined here because destroying the scratch held by unique_ptr needs its complete type.
NativeFileBroker::~NativeFileBroker() = default;

// ---------------------------------------------------------------------------
// Shared operations

std::expected<LockedFileBroker, std::string> locked_or_unusable(NativeFileBroker& broker, FileBrokerMutex::Handed handed)
{
    if (!handed)
        return std::unexpected(std::string(file_text::state_unusable));
    return LockedFileBroker(broker, std::move(*handed));
}

asio::awaitable<std::expected<LockedFileBroker, std::string>> lock_file_broker(NativeFileBroker& broker,
    std::optional<FileBrokerTurn> turn)
{
    // A turn passed in keeps the place it took earlier. Without one, the lock is asked for only
    // when this coroutine runs, behind whoever is in line by then.
    auto waiting = turn ? FileBrokerTurn::wait(std::move(*turn)) : broker.mutex().lock();
    auto handed = co_await std::move(waiting);
    co_return locked_or_unusable(broker, std::move(handed));
}

namespace {

// Turn and step are taken by value so that the detached coroutine owns them; the broker is only
// referenced and must outlive the wait.
asio::awaitable<void> when_locked_at_turn(NativeFileBroker& broker, FileBrokerTurn turn, WhenLocked step)
{
    step(co_await lock_file_broker(broker, std::move(turn)));
}

} // namespace

// The step runs either on the calling thread before this returns, or later on the executor.
// Callers must cope with both, and whatever the step captures must live until then.
void when_file_broker_locked(NativeFileBroker& broker, asio::any_io_executor executor, WhenLocked step)
{
    auto turn = broker.mutex().take_turn();
    if (auto now = turn.try_now()) {
        step(locked_or_unusable(broker, std::move(*now)));
        return;
    }
    framework::spawn_detached(std::move(executor), when_locked_at_turn(broker, std::move(turn), std::move(step)));
}

bool file_operation_alive(FileOperation const& operation, platform::MonotonicClock const& clock)
{
    return !operation.cancelled->load() && !mobile_wait::deadline_has_passed(operation.deadline, clock);
}

// The same test for a task that holds only a handle: it reads the shared flag and the handle's own
// deadline, not the broker's state.
bool file_operation_alive(FileOperationHandle const& handle, platform::MonotonicClock const& clock)
{
    return !handle.cancelled->load() && !mobile_wait::deadline_has_passed(handle.deadline, clock);
}

void signal_file_operation_stop(FileOperation const& operation)
{
    // The flag is set before the stop goes out, so a waiter woken by the stop already sees the
    // operation as cancelled.
    operation.cancelled->exchange(true);
    operation.stop->stop();
}

void drop_file_operation(FileOperation&& operation)
{
    signal_file_operation_stop(operation);
    // Moving into a local frees what the operation owns here, after the signal, and not whenever
    // the caller's moved-from object goes away.
    [[maybe_unused]] FileOperation released(std::move(operation));
}

namespace {

// Leaves no current operation, dropping the one there was.
void drop_current(FileBrokerState& state)
{
    if (!state.current)
        return;
    FileOperation operation = std::move(*state.current);
    // A moved-from optional still counts as filled, so it is reset explicitly, and before the
    // signal: by the time waiters are told, the state has no current operation.
    state.current.reset();
    drop_file_operation(std::move(operation));
}

} // namespace

// The lookups below call this first, so an operation past its deadline looks the same to them as
// none at all.
void expire_file_operation(LockedFileBroker& locked)
{
    auto& state = locked.state();
    if (state.current && !file_operation_alive(*state.current, locked.clock()))
        drop_current(state);
}

// Both parts must match, so a handle from an earlier operation cannot reach a later one.
bool file_operation_key_matches(FileOperation const& operation, FileOperationHandle const& handle)
{
    return operation.operation_id == handle.operation_id && operation.generation == handle.generation;
}

bool file_operation_is_current(LockedFileBroker& locked, FileOperationHandle const& handle)
{
    expire_file_operation(locked);
    return locked->current && file_operation_key_matches(*locked->current, handle);
}

// True only when this call ended a live operation. A second call with the same handle gives false,
// and so does one after the deadline, although the stale operation is dropped on the way.
bool take_file_operation(LockedFileBroker& locked, FileOperationHandle const& handle)
{
    expire_file_operation(locked);
    if (!locked->current || !file_operation_key_matches(*locked->current, handle))
        return false;
    drop_current(locked.state());
    return true;
}

std::expected<FileOperationHandle, std::string> check_file_operation(LockedFileBroker& locked,
    std::string_view operation_id, std::string_view generation)
{
    // The generation is parsed before the state is looked at, so malformed text gets the parser's
    // error even when no operation exists.
    auto parsed = parse_generation(generation);
    if (!parsed)
        return std::unexpected(parsed.error());
    expire_file_operation(locked);
    auto const& current = locked->current;
    if (!current || current->operation_id != operation_id || current->generation != *parsed)
        return std::unexpected(std::string(file_text::no_such_operation));
    return handle_of(*current);
}

std::expected<FileOperationHandle, std::string> claim_file_operation(LockedFileBroker& locked,
    std::string_view operation_id, std::string_view generation)
{
    auto handle = check_file_operation(locked, operation_id, generation);
    if (!handle)
        return handle;
    // The lock has been held since the check, so current is still the operation it found. An
    // operation can be claimed once: the phase leaves begun here, and a second claim is refused
    // without ending the first.
    if (locked->current->phase != FilePhase::begun)
        return std::unexpected(std::string(file_text::already_claimed));
    locked->current->phase = FilePhase::claimed;
    return handle;
}

// The two texts are views held across the wait for the lock, so the caller must keep them alive
// until the coroutine finishes.
asio::awaitable<std::expected<FileOperationHandle, std::string>> claim_file_operation(NativeFileBroker& broker,
    std::string_view operation_id, std::string_view generation, std::optional<FileBrokerTurn> turn)
{
    auto locked = co_await lock_file_broker(broker, std::move(turn));
    if (!locked)
        co_return std::unexpected(locked.error());
    co_return claim_file_operation(*locked, operation_id, generation);
}

void FileClaimGuard::release()
{
    // The exchange makes a second release do nothing. The handle is then copied into the step,
    // because the step may run after this guard is destroyed.
    if (!std::exchange(m_armed, false))
        return;
    when_file_broker_locked(*m_broker, m_executor, [handle = m_handle](std::expected<LockedFileBroker, std::string> locked) {
        if (!locked) {
            // The state cannot be trusted, but the operation's tasks and windows must
            // still learn that it is over: stop it through the handle's own references.
            handle.cancelled->exchange(true);
            handle.stop->stop();
            return;
        }
        take_file_operation(*locked, handle);
    });
}

// Ends the claim under a lock the caller already holds. With keep the operation stays current;
// otherwise it is dropped before the unlock, so no other call finds it in between. The lock is no
// longer held on return.
void FileClaimGuard::end_under(LockedFileBroker& locked, bool keep)
{
    if (!keep)
        take_file_operation(locked, m_handle);
    disarm();
    locked.unlock();
}

asio::awaitable<void> files_expiry_task(framework::App& app, FileOperationHandle handle)
{
    auto* broker = app.state<NativeFileBroker>();
    if (!broker)
        co_return;
    broker->expiry_task_started();
    // The destructor pairs the started call with an ended call on each way out, including an
    // exception or the destruction of a suspended coroutine.
    struct Ended {
        NativeFileBroker* broker;
        ~Ended() { broker->expiry_task_ended(); }
    } ended { broker };

    // A stop comes with the operation's end (a cancel, a replacement, a failed
    // claim), which has already dropped it.
    auto const deadline = handle.deadline;
    bool expired = false;
    // Built before the co_await: GCC 12 destroys a closure made inside a co_await twice.
    auto expiry = broker_kit::expiry_task(handle.stop->receiver(), deadline, broker->clock_handle(),
        [&expired] { expired = true; });
    co_await std::move(expiry);
    // While this waits for the lock, the operation may have ended and another begun. Taking it by
    // handle compares id and generation, so the newer one is left alone. If the lock is unusable,
    // nothing is dropped here.
    if (expired)
        if (auto locked = co_await lock_file_broker(*broker))
            take_file_operation(*locked, handle);
}

// ---------------------------------------------------------------------------
// Names

bool is_forbidden_file_name_char(char32_t character)
{
    constexpr std::array<char32_t, 9> forbidden { U'/', U'\\', U':', U'<', U'>', U'"', U'|', U'?', U'*' };
    return std::ranges::find(forbidden, character) != forbidden.end();
}

namespace {

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Windows reserves these names in either case and with an extension too. The caller passes the
// part before the first dot, so "com1.pdf" and "Com1.x.pdf" are refused, while "COM0.pdf" and
// "COM10.pdf" pass.
bool is_reserved_device_name(std::string_view base)
{
    std::string upper(base);
    for (auto& c : upper)
        c = ascii_upper(c);
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL")
        return true;
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' && upper[3] <= '9';
}

} // namespace

std::expected<void, std::string> validate_save_name(std::string_view name, SaveKind kind)
{
    auto const refuse = [] { return std::unexpected(std::string(file_text::invalid_save_name)); };
    // The limit counts bytes, so a name in Chinese reaches it with fewer characters than one in
    // ASCII. The encoding is checked here because the walk over code points below relies on it.
    if (name.size() > file_limits::save_name_bytes || !codec::is_valid_utf8(name))
        return refuse();
    auto const first_dot = name.find('.');
    // Refuses an empty name, a name without a dot and one that is only an ending, such as ".pdf".
    // The calls to back() below rely on the name not being empty.
    if (first_dot == std::string_view::npos || first_dot == 0)
        return refuse();
    if (is_reserved_device_name(name.substr(0, first_dot)))
        return refuse();
    if (name.back() == '.' || name.back() == ' ')
        return refuse();
    bool plain = true;
    codec::for_each_code_point(name, [&](char32_t c) {
        // The variable is overwritten for each character, so the walk has to end at the first
        // refused one; returning false asks for that.
        plain = !codec::is_control_character(c) && !is_forbidden_file_name_char(c);
        return plain;
    });
    if (!plain)
        return refuse();
    // Full lower-casing maps no character outside ASCII onto ".", "p", "d", "f",
    // "c", "s" or "v", so lowering the ASCII letters of the ending is the same test.
    std::string const ending = std::string(".") + std::string(save_kind_text(kind));
    // Without this test the subtraction below would wrap for a name such as "a.b". For pdf,
    // "Report.PDF" passes, as its tail lowers to ".pdf", and "report.csv" does not.
    if (name.size() < ending.size())
        return refuse();
    auto const tail = name.substr(name.size() - ending.size());
    for (std::size_t i = 0; i < ending.size(); ++i)
        if (ascii_lower(tail[i]) != ending[i])
            return refuse();
    return {};
}

bool contains_nul_byte(std::span<std::uint8_t const> bytes)
{
    return std::memchr(bytes.data(), 0, bytes.size()) != nullptr;
}

// ---------------------------------------------------------------------------
// Inline commands

framework::Answer native_file_capabilities(framework::Invoke& call)
{
    framework::CommandArgs args(call);
    if (auto window = broker_kit::read_guarded_window(args, files_guard); !window)
        return window.error();

    constexpr std::string_view platform = broker_kit::platform_word;
    // The ordered type writes the fields in the order they are set here; the plain json type would
    // sort them by name.
    nlohmann::ordered_json record;
    record["platform"] = platform;
    record["fileSave"] = true;
    record["imageSelection"] = platform != "unknown";
    record["sharing"] = false;
    record["camera"] = false;
    record["heicConversion"] = false;
    record["maxFileBytes"] = broker_kit::max_document_bytes;
    record["maxImageBytes"] = file_limits::max_image_bytes;
    record["maxBatchBytes"] = file_limits::max_batch_bytes;
    record["maxPages"] = file_limits::max_pages;
    constexpr std::array<std::string_view, 2> limitations {
        "仅用户明确选择的文件/保存目标；JPEG/PNG/WebP，不支持相机、HEIC 转换或系统分享",
        "保存仅创建新文件，不覆盖已有文件；实际设备权限与硬件仍需验收",
    };
    record["limitations"] = broker_kit::encode_text_list(limitations);
    return framework::json_answer(dump(record));
}

namespace {

framework::Answer begin_locked(framework::App& app, LockedFileBroker& locked, std::string const& operation_id)
{
    // Comes first so that an operation past its deadline does not block a new one with the
    // under-way error.
    expire_file_operation(locked);
    if (!mobile_wait::is_v4_operation_id(operation_id))
        return framework::error_message(file_text::invalid_operation_id);
    auto& state = locked.state();
    if (state.current)
        return framework::error_message(file_text::operation_under_way);
    // An id stays refused after its operation ended, but only while it is in the list. Once enough
    // later operations have pushed it out, it is accepted again.
    if (std::ranges::find(state.recent_operation_ids, operation_id) != state.recent_operation_ids.end())
        return framework::error_message(file_text::operation_id_reused);
    // One more step would wrap to 0 and let generations repeat, which would break the matching of
    // handles.
    if (state.generation_counter == UINT64_MAX)
        return framework::error_message(file_text::generations_exhausted);

    // Built completely before anything in the state changes.
    auto const generation = state.generation_counter + 1;
    // Only the sending side is kept; each waiter takes its own receiver.
    mobile_wait::StopSender stop = mobile_wait::new_stop_signal().first;
    FileOperation operation {
        operation_id,
        mobile_wait::deadline_after(locked.clock(), locked.broker().timings().operation_lifetime),
        std::make_shared<std::atomic<bool>>(false),
        std::make_shared<mobile_wait::StopSender>(std::move(stop)),
        generation,
        std::nullopt,
        ImageMap {},
        FilePhase::begun,
    };
    // Made before the operation is moved into the state, and under the lock, so the expiry task
    // gets the same flag and stop sender.
    auto handle = handle_of(operation);

    state.generation_counter = generation;
    state.recent_operation_ids.push_back(operation_id);
    if (state.recent_operation_ids.size() > file_limits::recent_operation_ids)
        state.recent_operation_ids.pop_front();
    state.current.emplace(std::move(operation));
    // From here on only locals are used. The lock is released before the expiry task is spawned
    // and the receipt written, so neither holds up the next call in line.
    locked.unlock();

    framework::spawn_detached(app.runtime().executor(), files_expiry_task(app, std::move(handle)));

    nlohmann::ordered_json receipt;
    receipt["operationId"] = operation_id;
    // Sent as text because a JavaScript number is exact only up to 2^53: 9007199254740993 would
    // arrive as 9007199254740992 and no longer match.
    receipt["generation"] = std::to_string(generation);
    return framework::json_answer(dump(receipt));
}

framework::Answer cancel_locked(LockedFileBroker& locked, std::string const& operation_id, std::string const& generation)
{
    // Parsed here as well because the errors of check_file_operation all turn into false below.
    // Malformed text is an error, while a well-formed key that matches nothing answers false.
    if (auto parsed = parse_generation(generation); !parsed)
        return framework::error_message(parsed.error());
    bool removed = false;
    if (auto handle = check_file_operation(locked, operation_id, generation))
        removed = take_file_operation(locked, *handle);
    return framework::json_answer(removed ? "true" : "false");
}

} // namespace

framework::Deferred native_begin_file_operation(framework::Invoke& call)
{
    framework::CommandArgs args(call);
    auto read = broker_kit::read_guarded_call<NativeFileBroker>(
        args, "state", std::array<std::string_view, 1> { "operationId" }, files_guard);
    if (!read)
        return answer_in_turn(call, read.error());

    // The step may run after this function has returned, so it takes the id and the app pointer
    // with it and refers to neither the call nor the arguments.
    return run_locked_inline(*read->state, [app = call.app, id = std::move(read->texts[0])](LockedFileBroker& locked) {
        return begin_locked(*app, locked, id);
    });
}

framework::Deferred native_cancel_file_operation(framework::Invoke& call)
{
    framework::CommandArgs args(call);
    auto read = broker_kit::read_guarded_call<NativeFileBroker>(args, "state", operation_keys, files_guard);
    if (!read)
        return answer_in_turn(call, read.error());
    auto& [operation_id, generation] = read->texts;

    // Both texts are moved into the step for the same reason: the record they were read into ends
    // with this function.
    return run_locked_inline(*read->state,
        [id = std::move(operation_id), generation = std::move(generation)](
            LockedFileBroker& locked) { return cancel_locked(locked, id, generation); });
}

} // namespace core::files
