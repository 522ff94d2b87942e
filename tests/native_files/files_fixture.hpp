#pragma once

#include "core/native_files/native_files.hpp"
#include "codec/base64.hpp"
#include "codec/sha256.hpp"
#include "framework/app.hpp"
#include "framework/command_args.hpp"
#include "framework/dialog.hpp"
#include "framework/testing/runtime_idle.hpp"
#include "framework/testing/scripted_dialog.hpp"
#include "framework/testing/test_app.hpp"
#include "platform/save_file_faulty.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace files_test {

using framework::Answer;
using framework::testing::ScriptedDialogService;
using framework::testing::TestApp;
using Json = nlohmann::json;

// A fresh folder under the system's temporary folder, removed afterwards.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    std::filesystem::path const& path() const { return m_path; }
    // Names in the folder, sorted.
    std::vector<std::string> names() const;
    bool holds_temporary_file() const;

private:
    std::filesystem::path m_path;
};

std::vector<std::uint8_t> read_file(std::filesystem::path const& path);
void write_file(std::filesystem::path const& path, std::vector<std::uint8_t> const& bytes);
void write_file(std::filesystem::path const& path, std::string_view text);

std::vector<std::uint8_t> bytes_of(std::string_view text);
// "%PDF-1.7" ... "%%EOF" of about `size` bytes, followed by `trailing` bytes.
std::vector<std::uint8_t> make_pdf(std::size_t size, std::size_t trailing = 1);
std::vector<std::uint8_t> make_png(std::size_t size);
std::string new_id();

struct FilesOptions {
    core::files::FileBrokerTimings timings {};
    core::mobile_wait::ClockHandle clock = platform::system_monotonic_clock();
    std::shared_ptr<platform::RandomSource> random;
};

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override { start({}); }

    // Builds the application anew with these options.
    void start(FilesOptions options);
    core::files::NativeFileBroker& broker() { return *app->app().state<core::files::NativeFileBroker>(); }
    // The broker locked on the test's thread; none when the lock is held, someone
    // waits for it or it is poisoned.
    std::optional<core::files::LockedFileBroker> lock_now();
    // Whether `done` holds once the runtime has run all it had: the effects of the
    // test's last step (a call, a clock move) are then in.
    template <class Done>
    bool settles(Done done)
    {
        return framework::testing::wait_until_idle(app->app().runtime()) && done();
    }

    Answer call(std::string const& command, Json const& args, framework::testing::CallOptions options = {});
    static std::string message(Answer const& answer);
    static Json record(Answer const& answer);

    // Begins with a new id; answers {id, generation}.
    std::pair<std::string, std::string> begin();
    // Begins and selects `target` through the save window; answers {id, generation, ticket}.
    std::tuple<std::string, std::string, std::string> select(std::filesystem::path const& target, core::files::SaveKind kind = core::files::SaveKind::pdf);
    Answer commit(std::string const& id, std::string const& generation, std::string const& ticket, std::string const& base64);
    Json args(std::string const& id, std::string const& generation) { return Json { { "operationId", id }, { "generation", generation } }; }

    std::shared_ptr<ScriptedDialogService> dialogs = std::make_shared<ScriptedDialogService>();
    std::shared_ptr<platform::FaultySaveFileSystem> files = std::make_shared<platform::FaultySaveFileSystem>();
    TemporaryFolder folder;
    std::unique_ptr<TestApp> app;
};

} // namespace files_test
