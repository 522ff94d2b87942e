/*
 * Lets tests disturb the real Linux save steps. Each override first goes through enter(), which
 * counts the call, runs the action set for that step and answers the injected error; only when
 * there is none does the PosixSaveFileSystem version run. Settings and counters live in arrays
 * with one slot per SaveStep, guarded by one mutex.
 */
#include "platform/save_file_faulty.hpp"

namespace platform {

namespace {
// EntryStatus maps to slot 0 and ReadBack to 13. The arrays are sized from ReadBack, so a step
// added after it would index past their end.
std::size_t index(SaveStep step) { return static_cast<std::size_t>(step); }
} // namespace

void FaultySaveFileSystem::fail(SaveStep step, std::error_code error)
{
    std::lock_guard lock(m_mutex);
    // An engaged optional is what makes the step fail, so even an error code of value 0 counts as
    // a failure.
    m_failures[index(step)] = error;
}

void FaultySaveFileSystem::before(SaveStep step, std::function<void()> action)
{
    std::lock_guard lock(m_mutex);
    m_actions[index(step)] = std::move(action);
}

// The call counts survive, so calls() still includes what ran before the reset.
void FaultySaveFileSystem::reset()
{
    std::lock_guard lock(m_mutex);
    m_failures = {};
    m_actions = {};
}

unsigned FaultySaveFileSystem::calls(SaveStep step) const
{
    std::lock_guard lock(m_mutex);
    return m_calls[index(step)];
}

std::optional<std::error_code> FaultySaveFileSystem::enter(SaveStep step)
{
    std::function<void()> action;
    std::optional<std::error_code> failure;
    {
        std::lock_guard lock(m_mutex);
        ++m_calls[index(step)];
        // Copied so that the action runs with the mutex released: it may itself call fail(),
        // before() or another step, which would otherwise lock the same mutex twice.
        action = m_actions[index(step)];
        // Read before the action runs, so a fail() for this step made by the action takes effect
        // from the next call.
        failure = m_failures[index(step)];
    }
    if (action)
        action();
    return failure;
}

bool FaultySaveFileSystem::entry_exists_impl(std::filesystem::path const& path)
{
    if (enter(SaveStep::EntryStatus))
        return false; // a failing query counts as absent
    return PosixSaveFileSystem::entry_exists_impl(path);
}

std::expected<std::filesystem::path, std::error_code> FaultySaveFileSystem::canonical_impl(std::filesystem::path const& path)
{
    if (auto failure = enter(SaveStep::Canonical))
        return std::unexpected(*failure);
    return PosixSaveFileSystem::canonical_impl(path);
}

std::optional<FolderIdentity> FaultySaveFileSystem::folder_identity_impl(std::filesystem::path const& path)
{
    if (enter(SaveStep::IsFolder))
        return std::nullopt;
    return PosixSaveFileSystem::folder_identity_impl(path);
}

// Shares the EntryStatus slot with entry_exists_impl: one injected failure hits both queries and
// calls() adds them up.
bool FaultySaveFileSystem::entry_exists_in_impl(FolderHandle const& folder, std::string_view name)
{
    if (enter(SaveStep::EntryStatus))
        return false;
    return PosixSaveFileSystem::entry_exists_in_impl(folder, name);
}

void FaultySaveFileSystem::sweep_leftovers_impl(TemporaryFile const& file, std::chrono::nanoseconds older_than)
{
    if (enter(SaveStep::SweepLeftovers))
        return;
    PosixSaveFileSystem::sweep_leftovers_impl(file, older_than);
}

// `call` is pasted as text after the check, so its arguments are not evaluated when the step
// fails.
#define QUILL_FAULTY_STEP(step, call)            \
    if (auto failure = enter(SaveStep::step))   \
        return std::unexpected(*failure);       \
    return call;

std::expected<FolderHandle, std::error_code> FaultySaveFileSystem::open_folder_impl(std::filesystem::path const& path)
{
    QUILL_FAULTY_STEP(OpenFolder, PosixSaveFileSystem::open_folder_impl(path))
}

std::expected<TemporaryFile, std::error_code> FaultySaveFileSystem::create_temporary_impl(
    FolderHandle folder, RandomSource& random, std::uint32_t max_names)
{
    // On an injected failure `folder` is never moved from, and its destructor closes the
    // descriptor.
    QUILL_FAULTY_STEP(CreateTemporary, PosixSaveFileSystem::create_temporary_impl(std::move(folder), random, max_names))
}

std::expected<void, std::error_code> FaultySaveFileSystem::write_all_impl(TemporaryFile& file, std::span<std::uint8_t const> bytes)
{
    QUILL_FAULTY_STEP(Write, PosixSaveFileSystem::write_all_impl(file, bytes))
}

std::expected<void, std::error_code> FaultySaveFileSystem::flush_impl(TemporaryFile& file)
{
    QUILL_FAULTY_STEP(Flush, PosixSaveFileSystem::flush_impl(file))
}

std::expected<void, std::error_code> FaultySaveFileSystem::make_normal_impl(TemporaryFile& file)
{
    QUILL_FAULTY_STEP(MakeNormal, PosixSaveFileSystem::make_normal_impl(file))
}

std::expected<void, std::error_code> FaultySaveFileSystem::make_temporary_impl(TemporaryFile& file)
{
    QUILL_FAULTY_STEP(MakeTemporary, PosixSaveFileSystem::make_temporary_impl(file))
}

std::expected<void, std::error_code> FaultySaveFileSystem::move_no_replace_impl(TemporaryFile& file, std::string_view target_name)
{
    // An action that creates the target here makes the real move fail with EEXIST. After any
    // failure the file is still unkept, so releasing it deletes it.
    QUILL_FAULTY_STEP(Move, PosixSaveFileSystem::move_no_replace_impl(file, target_name))
}

std::expected<void, std::error_code> FaultySaveFileSystem::sync_folder_impl(TemporaryFile& file)
{
    // Comes after the move, so a failure here leaves the kept file under its target name.
    QUILL_FAULTY_STEP(SyncFolder, PosixSaveFileSystem::sync_folder_impl(file))
}

std::expected<void, std::error_code> FaultySaveFileSystem::rewind_impl(TemporaryFile& file)
{
    QUILL_FAULTY_STEP(Rewind, PosixSaveFileSystem::rewind_impl(file))
}

std::expected<std::size_t, std::error_code> FaultySaveFileSystem::read_back_impl(TemporaryFile& file, std::span<std::uint8_t> out)
{
    QUILL_FAULTY_STEP(ReadBack, PosixSaveFileSystem::read_back_impl(file, out))
}

#undef QUILL_FAULTY_STEP

} // namespace platform
