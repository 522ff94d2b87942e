#pragma once

// The file broker: one user-driven file operation at a time through the system's
// file windows. Either one PDF or CSV document is saved into a new file that the
// user names, or 1 to 20 images are picked and each is handed to the page once.

#include "core/native_mobile_wait/deadline.hpp"
#include "core/native_mobile_wait/stop_signal.hpp"
#include "framework/command.hpp"
#include "framework/invoke.hpp"
#include "framework/async_mutex.hpp"
#include "platform/monotonic_clock.hpp"
#include "platform/random.hpp"
#include "platform/save_file.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace framework {
class App;
}

namespace core::files {

// ---------------------------------------------------------------------------
// Texts the file commands answer

namespace file_text {
inline constexpr std::string_view state_unusable = "文件操作状态不可用，请重新启动应用";
inline constexpr std::string_view invalid_operation_id = "操作标识无效";
inline constexpr std::string_view operation_under_way = "已有系统文件操作正在进行，请先完成或取消";
inline constexpr std::string_view operation_id_reused = "旧操作标识不可重复使用";
inline constexpr std::string_view generations_exhausted = "操作代际已耗尽，请重启应用";
inline constexpr std::string_view no_such_operation = "文件操作已取消、过期或不属于当前代际";
inline constexpr std::string_view already_claimed = "文件操作已经领取，不能重复打开系统窗口";

inline constexpr std::string_view invalid_save_name = "保存文件名无效；请选择普通 PDF/CSV 文件名";
inline constexpr std::string_view selection_gone = "文件选择已取消或过期";
inline constexpr std::string_view selection_cancelled = "文件选择已取消";
inline constexpr std::string_view selection_expired = "文件选择已过期";
inline constexpr std::string_view no_window_answer = "系统文件窗口未返回结果";
inline constexpr std::string_view not_a_local_file = "保存目标不是本地文件";
inline constexpr std::string_view save_selection_phase = "保存选择阶段无效";
inline constexpr std::string_view chosen_name_invalid = "所选文件名无效";
inline constexpr std::string_view target_exists = "目标已存在；请选择新文件名，应用不会覆盖已有文件";
inline constexpr std::string_view folder_invalid = "目标文件夹无效";
inline constexpr std::string_view folder_inaccessible = "目标文件夹不可访问";
inline constexpr std::string_view not_a_folder = "目标不是文件夹";

inline constexpr std::string_view save_gone = "保存操作已取消或过期";
inline constexpr std::string_view ticket_invalid = "保存票据无效或已使用";
inline constexpr std::string_view content_too_long = "文件超过大小限制";
inline constexpr std::string_view content_encoding = "文件编码无效";
inline constexpr std::string_view content_size = "文件为空或超过 32 MiB";
inline constexpr std::string_view content_rule = "PDF/UTF-8 CSV 内容无效";
inline constexpr std::string_view folder_changed = "目标文件夹已变化，请重新选择";
inline constexpr std::string_view target_appeared = "目标已存在或被其他操作创建；未覆盖文件";
inline constexpr std::string_view gone_before_writing = "保存操作已取消或过期，未开始文件写入";
inline constexpr std::string_view temporary_not_created = "无法创建临时保存文件";
inline constexpr std::string_view write_failed = "写入失败，未保存完整文件";
inline constexpr std::string_view flush_failed = "文件同步失败，未确认保存";
inline constexpr std::string_view gone_after_writing = "保存操作已取消或过期，未创建正式文件";
inline constexpr std::string_view move_failed = "目标已存在或保存失败，未覆盖已有文件";
inline constexpr std::string_view read_back_failed = "文件可能已写入但回读失败，请核对所选位置";
inline constexpr std::string_view read_back_differs = "文件可能已写入但校验失败，请核对所选位置";

inline constexpr std::string_view too_many_files = "单批最多 20 页，请重新选择";
inline constexpr std::string_view image_is_link = "不读取符号链接图片，请选择原始文件";
inline constexpr std::string_view image_unreadable = "所选图片不可读取或权限已撤销";
inline constexpr std::string_view image_no_metadata = "图片元数据不可读取";
inline constexpr std::string_view image_not_regular = "所选目标不是普通图片文件";
inline constexpr std::string_view image_read_failed = "读取图片失败";
inline constexpr std::string_view image_too_large = "单张图片超过 20 MiB";
inline constexpr std::string_view batch_too_large = "整批图片超过 100 MiB";
inline constexpr std::string_view image_selection_phase = "图片选择阶段无效";
inline constexpr std::string_view image_count = "请选择 1–20 页图片";
inline constexpr std::string_view image_size = "单张图片为空或超过 20 MiB";
inline constexpr std::string_view image_content = "仅支持真实 JPEG、PNG、WebP 图片；HEIC 请先转换";
inline constexpr std::string_view image_operation_gone = "图片操作已取消或过期";
inline constexpr std::string_view image_ticket_invalid = "图片票据无效或已读取";
} // namespace file_text

// ---------------------------------------------------------------------------
// Limits

namespace file_limits {
inline constexpr std::size_t recent_operation_ids = 128;
// The read-back is compared a chunk at a time, so no second copy of a document
// stays in memory.
inline constexpr std::size_t read_back_chunk_bytes = 1024 * 1024;
inline constexpr std::uint64_t max_image_bytes = 20'971'520;
inline constexpr std::size_t image_read_bytes = 20'971'521;
inline constexpr std::uint64_t max_batch_bytes = 104'857'600;
inline constexpr std::size_t max_pages = 20;
inline constexpr std::size_t image_name_chars = 64;
inline constexpr std::size_t save_name_bytes = 120;
} // namespace file_limits

// Phase of the current operation; a phase never goes back.
enum class FilePhase : std::uint8_t {
    begun = 0,
    claimed = 1,
    targetSelected = 2,
    imagesSelected = 3,
    ticketUsed = 4,
};

// ---------------------------------------------------------------------------
// Records

// The production figures; tests pass shorter ones.
struct FileBrokerTimings {
    std::chrono::nanoseconds operation_lifetime = std::chrono::seconds(180);
};

// What the broker uses of the system; the defaults are the real services.
struct FileBrokerServices {
    mobile_wait::ClockHandle clock = platform::system_monotonic_clock();
    std::shared_ptr<platform::SaveFileSystem> files = platform::posix_save_file_system();
    // Tickets and temporary names; none means the system source.
    std::shared_ptr<platform::RandomSource> random;
};

enum class SaveKind : std::uint8_t {
    pdf = 0,
    csv = 1,
};

std::string_view save_kind_text(SaveKind kind);
// Exactly "pdf" or "csv".
std::optional<SaveKind> parse_save_kind(std::string_view text);

struct SaveTarget {
    std::string ticket;
    std::filesystem::path target_path;
    std::filesystem::path folder;
    std::string file_name;
    SaveKind kind = SaveKind::pdf;
    // The folder as it was checked at selection; the commit writes only into it.
    platform::FolderIdentity folder_identity;
};

struct SelectedImage {
    std::string ticket;
    std::string name;
    std::string mime;
    std::string sha256;
    std::uint64_t byte_length = 0;
    std::vector<std::uint8_t> bytes;
};

// Hashes ticket texts with keys drawn for each map, so that nobody outside can
// choose tickets that collide.
class KeyedTextHash {
public:
    KeyedTextHash();
    std::size_t operator()(std::string const& text) const;

private:
    std::uint64_t m_k0;
    std::uint64_t m_k1;
};

using ImageMap = std::unordered_map<std::string, SelectedImage, KeyedTextHash>;

using CancelledFlag = std::shared_ptr<std::atomic<bool>>;
// Shared so that every handle holds a further sending side of the same signal.
using StopSignal = std::shared_ptr<mobile_wait::StopSender>;

struct FileOperation {
    std::string operation_id;
    mobile_wait::Deadline deadline;
    CancelledFlag cancelled;
    StopSignal stop;
    std::uint64_t generation = 0;
    std::optional<SaveTarget> save_target;
    ImageMap images;
    FilePhase phase = FilePhase::begun;
};

// An operation's identity, kept while the broker lock is released. It never gives
// access to the save target, the images or the phase.
struct FileOperationHandle {
    std::string operation_id;
    mobile_wait::Deadline deadline;
    CancelledFlag cancelled;
    StopSignal stop;
    std::uint64_t generation = 0;
};

FileOperationHandle handle_of(FileOperation const& operation);

struct FileBrokerState {
    std::deque<std::string> recent_operation_ids; // oldest first
    std::optional<FileOperation> current;
    std::uint64_t generation_counter = 0; // UINT64_MAX: exhausted
};

struct SaveScratch;

// The broker lock. Nobody waits for it on a thread: a command that finds it busy
// takes a turn in its line, in the order the calls came, and frees its thread.
using FileBrokerMutex = framework::AsyncMutex<FileBrokerState>;
using FileBrokerTurn = FileBrokerMutex::Turn;

// The managed state of the file broker.
class NativeFileBroker {
public:
    explicit NativeFileBroker(FileBrokerTimings timings = {}, FileBrokerServices services = {});
    ~NativeFileBroker();
    NativeFileBroker(NativeFileBroker const&) = delete;
    NativeFileBroker& operator=(NativeFileBroker const&) = delete;

    FileBrokerMutex& mutex() { return m_state; }
    FileBrokerTimings const& timings() const { return m_timings; }
    platform::MonotonicClock const& clock() const { return *m_clock; }
    mobile_wait::ClockHandle const& clock_handle() const { return m_clock; }
    platform::SaveFileSystem& files() const { return *m_files; }
    platform::RandomSource& random() const { return *m_random; }

    // The reused buffers of the save path. Only a commit touches them, and only
    // while it holds the broker lock.
    SaveScratch& save_scratch() { return *m_save_scratch; }
    // The inline commands' answers keep the order in which the page sent the calls,
    // also when some of them wait for the lock.
    framework::AnswerTurns& answer_turns() { return m_answer_turns; }

    // Expiry tasks that have started and not yet ended.
    int running_expiry_tasks() const { return m_expiry_tasks.load(); }
    void expiry_task_started() { ++m_expiry_tasks; }
    void expiry_task_ended() { --m_expiry_tasks; }

private:
    FileBrokerMutex m_state;
    FileBrokerTimings m_timings;
    mobile_wait::ClockHandle m_clock;
    std::shared_ptr<platform::SaveFileSystem> m_files;
    std::shared_ptr<platform::RandomSource> m_random;
    std::unique_ptr<SaveScratch> m_save_scratch;
    framework::AnswerTurns m_answer_turns;
    std::atomic<int> m_expiry_tasks { 0 };
};

// ---------------------------------------------------------------------------
// Shared operations; all but the expiry task and the claim guard run with the
// broker lock held.

// The locked state together with the broker it belongs to.
class LockedFileBroker {
public:
    using Guard = FileBrokerMutex::Guard;

    LockedFileBroker(NativeFileBroker& broker, Guard guard)
        : m_broker(&broker)
        , m_guard(std::move(guard))
    {
    }

    FileBrokerState& state() const { return *m_guard; }
    FileBrokerState* operator->() const { return &*m_guard; }
    NativeFileBroker& broker() const { return *m_broker; }
    platform::MonotonicClock const& clock() const { return m_broker->clock(); }
    void unlock() { m_guard.release(); }

private:
    NativeFileBroker* m_broker;
    Guard m_guard;
};

// The lock as a turn got it, or the state text when it is poisoned.
std::expected<LockedFileBroker, std::string> locked_or_unusable(NativeFileBroker& broker, FileBrokerMutex::Handed handed);
// Waits for the lock without holding a thread, behind every turn taken before: from
// `turn` when the call took one as it came, else from a turn taken now.
asio::awaitable<std::expected<LockedFileBroker, std::string>> lock_file_broker(NativeFileBroker& broker,
    std::optional<FileBrokerTurn> turn = std::nullopt);
// Runs `step` with the lock: at once on this thread when it is free and nobody is in
// line, else from a task on `executor` at its turn.
using WhenLocked = std::move_only_function<void(std::expected<LockedFileBroker, std::string>)>;
void when_file_broker_locked(NativeFileBroker& broker, asio::any_io_executor executor, WhenLocked step);

bool file_operation_alive(FileOperation const& operation, platform::MonotonicClock const& clock);
bool file_operation_alive(FileOperationHandle const& handle, platform::MonotonicClock const& clock);
void expire_file_operation(LockedFileBroker& locked);
bool file_operation_key_matches(FileOperation const& operation, FileOperationHandle const& handle);
bool file_operation_is_current(LockedFileBroker& locked, FileOperationHandle const& handle);
bool take_file_operation(LockedFileBroker& locked, FileOperationHandle const& handle);
// Signals the stop, then releases the operation with its save target and images.
void drop_file_operation(FileOperation&& operation);
void signal_file_operation_stop(FileOperation const& operation);
std::expected<FileOperationHandle, std::string> check_file_operation(LockedFileBroker& locked,
    std::string_view operation_id, std::string_view generation);
std::expected<FileOperationHandle, std::string> claim_file_operation(LockedFileBroker& locked,
    std::string_view operation_id, std::string_view generation);
// The same under a lock of its own, released before the answer.
asio::awaitable<std::expected<FileOperationHandle, std::string>> claim_file_operation(NativeFileBroker& broker,
    std::string_view operation_id, std::string_view generation, std::optional<FileBrokerTurn> turn);

// Ends the operation when released armed: before a system window opens, every
// ending but the one the command disarms for ends the operation.
class FileClaimGuard {
public:
    FileClaimGuard(NativeFileBroker& broker, asio::any_io_executor executor, FileOperationHandle handle)
        : m_broker(&broker)
        , m_executor(std::move(executor))
        , m_handle(std::move(handle))
    {
    }
    FileClaimGuard(FileClaimGuard const&) = delete;
    FileClaimGuard& operator=(FileClaimGuard const&) = delete;
    ~FileClaimGuard() { release(); }

    FileOperationHandle const& handle() const { return m_handle; }
    void disarm() { m_armed = false; }
    // Takes the operation if still armed, at once when the lock is free, else at its
    // turn; afterwards the guard does nothing.
    void release();
    // Ends the claim under the caller's lock, taking the operation unless `keep`, then
    // lets the lock go: no call in line comes in between.
    void end_under(LockedFileBroker& locked, bool keep);

private:
    NativeFileBroker* m_broker;
    asio::any_io_executor m_executor;
    FileOperationHandle m_handle;
    bool m_armed = true;
};

// One per begun operation: waits for the stop signal or the deadline, then removes
// the operation if it is still the same one.
asio::awaitable<void> files_expiry_task(framework::App& app, FileOperationHandle handle);

// ---------------------------------------------------------------------------
// Names and content

// One of the nine characters a file name may not hold.
bool is_forbidden_file_name_char(char32_t character);
std::expected<void, std::string> validate_save_name(std::string_view name, SaveKind kind);
bool contains_nul_byte(std::span<std::uint8_t const> bytes);

// ---------------------------------------------------------------------------
// Commands. Each returns its answer. The inline ones that find the broker lock busy
// hand back their wait for it; the task ones take their turn in the lock's line as
// the call comes, when the lock is busy then, and hand back the rest of their work.

framework::Answer native_file_capabilities(framework::Invoke& call);
framework::Deferred native_begin_file_operation(framework::Invoke& call);
framework::Deferred native_cancel_file_operation(framework::Invoke& call);
framework::Deferred native_read_selected_image(framework::Invoke& call);

framework::Deferred native_select_save_target(framework::Invoke& call);
framework::Deferred native_commit_save(framework::Invoke& call);
framework::Deferred native_pick_images(framework::Invoke& call);

// The family's rows of the program's command table.
inline constexpr std::array<framework::CommandRow, 7> native_file_commands { {
    { "native_file_capabilities", &native_file_capabilities },
    { "native_begin_file_operation", &native_begin_file_operation },
    { "native_select_save_target", &native_select_save_target },
    { "native_commit_save", &native_commit_save },
    { "native_cancel_file_operation", &native_cancel_file_operation },
    { "native_pick_images", &native_pick_images },
    { "native_read_selected_image", &native_read_selected_image },
} };

} // namespace core::files
