#pragma once

// A save file system for tests: the real Linux steps, any of which can be made to
// fail with a chosen error or to run an action first (a racing process, a clock
// that jumps).

#include "platform/save_file.hpp"

#include <array>
#include <functional>
#include <mutex>
#include <optional>

namespace platform {

class FaultySaveFileSystem final : public PosixSaveFileSystem {
public:
    using PosixSaveFileSystem::PosixSaveFileSystem;

    // The step fails with `error` from now on, without doing anything.
    void fail(SaveStep step, std::error_code error = std::make_error_code(std::errc::io_error));
    // Runs `action` each time just before the step runs.
    void before(SaveStep step, std::function<void()> action);
    // Back to the plain real steps.
    void reset();
    // How often the step was asked for.
    unsigned calls(SaveStep step) const;

protected:
    bool entry_exists_impl(std::filesystem::path const& path) override;
    std::expected<std::filesystem::path, std::error_code> canonical_impl(std::filesystem::path const& path) override;
    std::optional<FolderIdentity> folder_identity_impl(std::filesystem::path const& path) override;
    std::expected<FolderHandle, std::error_code> open_folder_impl(std::filesystem::path const& path) override;
    bool entry_exists_in_impl(FolderHandle const& folder, std::string_view name) override;
    std::expected<TemporaryFile, std::error_code> create_temporary_impl(FolderHandle folder, RandomSource& random,
        std::uint32_t max_names) override;
    void sweep_leftovers_impl(TemporaryFile const& file, std::chrono::nanoseconds older_than) override;
    std::expected<void, std::error_code> write_all_impl(TemporaryFile& file, std::span<std::uint8_t const> bytes) override;
    std::expected<void, std::error_code> flush_impl(TemporaryFile& file) override;
    std::expected<void, std::error_code> make_normal_impl(TemporaryFile& file) override;
    std::expected<void, std::error_code> make_temporary_impl(TemporaryFile& file) override;
    std::expected<void, std::error_code> move_no_replace_impl(TemporaryFile& file, std::string_view target_name) override;
    std::expected<void, std::error_code> sync_folder_impl(TemporaryFile& file) override;
    std::expected<void, std::error_code> rewind_impl(TemporaryFile& file) override;
    std::expected<std::size_t, std::error_code> read_back_impl(TemporaryFile& file, std::span<std::uint8_t> out) override;

private:
    static constexpr std::size_t step_count = static_cast<std::size_t>(SaveStep::ReadBack) + 1;

    // Runs the step's action and answers its injected failure, if any.
    std::optional<std::error_code> enter(SaveStep step);

    mutable std::mutex m_mutex;
    std::array<std::optional<std::error_code>, step_count> m_failures {};
    std::array<std::function<void()>, step_count> m_actions {};
    std::array<unsigned, step_count> m_calls {};
};

} // namespace platform
