/*
 * Gives the native file tests their temporary folders, sample files and an application driven
 * through its command dispatcher. A test starts the application with scripted dialogs and a
 * fault-capable file system, then goes through begin, select and commit, each step passing on the
 * id, generation or ticket that the next one needs. Dialogs, file system and folder belong to the
 * fixture and not to the application, so they outlast a restart within one test.
 */
#include "files_fixture.hpp"

#include "apps/teacher/dispatcher.hpp"
#include "core/native_mobile_wait/uuid.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace files_test {

TemporaryFolder::TemporaryFolder()
{
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string
    // and holds the real name afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "quill-files-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    // Canonical from the start, as the broker stores folders.
    m_path = std::filesystem::canonical(pattern);
}

TemporaryFolder::~TemporaryFolder()
{
    // The error_code overload reports failure without a filesystem exception, which must not leave
    // a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::vector<std::string> TemporaryFolder::names() const
{
    std::vector<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(m_path))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no promised order, so tests could not compare the list without
    // sorting.
    std::ranges::sort(names);
    return names;
}

bool TemporaryFolder::holds_temporary_file() const
{
    return std::ranges::any_of(names(), [](std::string const& name) { return platform::is_temporary_name(name); });
}

std::vector<std::uint8_t> read_file(std::filesystem::path const& path)
{
    // Opening at the end makes tellg() give the size. A file that can't be opened yields the same
    // empty result as an empty one.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return {};
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

void write_file(std::filesystem::path const& path, std::vector<std::uint8_t> const& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void write_file(std::filesystem::path const& path, std::string_view text) { write_file(path, bytes_of(text)); }

std::vector<std::uint8_t> bytes_of(std::string_view text) { return { text.begin(), text.end() }; }

std::vector<std::uint8_t> make_pdf(std::size_t size, std::size_t trailing)
{
    std::string head = "%PDF-1.7\n";
    std::string tail = "%%EOF";
    // The trailing newlines are not part of size: 100 gives 9 + 86 + 5 bytes, and one trailing
    // byte makes 101. Below 14 the body is empty and head and tail remain whole.
    std::size_t const body = size > head.size() + tail.size() ? size - head.size() - tail.size() : 0;
    std::vector<std::uint8_t> bytes(head.size() + body);
    std::memcpy(bytes.data(), head.data(), head.size());
    auto* out = bytes.data() + head.size();
    for (std::size_t i = 0; i < body; ++i)
        out[i] = static_cast<std::uint8_t>('a' + i % 26);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    bytes.insert(bytes.end(), trailing, '\n');
    return bytes;
}

std::vector<std::uint8_t> make_png(std::size_t size)
{
    // The eight-byte PNG signature stays whole even for a smaller size. The filler wraps at 256:
    // byte 8 is 56, byte 37 is 259 - 256 = 3.
    std::vector<std::uint8_t> bytes { 0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A };
    for (std::size_t i = bytes.size(); i < size; ++i)
        bytes.push_back(static_cast<std::uint8_t>(i * 7));
    bytes.resize(std::max<std::size_t>(size, 8));
    return bytes;
}

std::string new_id() { return core::mobile_wait::draw_v4_uuid_text(); }

void FilesTest::start(FilesOptions options)
{
    // Destroys the running application first; otherwise it would live beside the new one, on the
    // same dialogs and files, until the assignment below.
    app.reset();
    framework::AppBuilder builder;
    builder.manage<core::files::NativeFileBroker>(options.timings, core::files::FileBrokerServices { options.clock, files, options.random });
    builder.manage<framework::DialogServiceHandle>(dialogs);
    builder.invoke_handler(&teacher::invoke_dispatcher);
    app = std::make_unique<TestApp>(std::move(builder), framework::AppContext {});
}

std::optional<core::files::LockedFileBroker> FilesTest::lock_now()
{
    auto turn = broker().mutex().take_turn();
    // Tries without waiting, so a held lock can't hang the test. Both layers of the result must
    // hold a value before it is moved out.
    auto now = turn.try_now();
    if (!now || !*now)
        return std::nullopt;
    return core::files::LockedFileBroker(broker(), std::move(**now));
}

Answer FilesTest::call(std::string const& command, Json const& args, framework::testing::CallOptions options)
{
    return app->invoke(command, args.dump(), std::move(options));
}

std::string FilesTest::message(Answer const& answer)
{
    // A success becomes marker text, so a comparison with an expected message fails and shows the
    // answer.
    return framework::testing::error_message_of(answer).value_or("<not an error: " + framework::testing::json_of(answer).value_or("bytes") + ">");
}

Json FilesTest::record(Answer const& answer)
{
    auto text = framework::testing::json_of(answer);
    if (!text) {
        ADD_FAILURE() << "expected a JSON answer, got " << framework::testing::error_of(answer).value_or("bytes");
        // The null record makes a later value() call throw, so begin() and select() do not go on
        // after a failed command.
        return Json();
    }
    return Json::parse(*text);
}

std::pair<std::string, std::string> FilesTest::begin()
{
    auto id = new_id();
    auto receipt = record(call("native_begin_file_operation", { { "operationId", id } }));
    return { id, receipt.value("generation", "") };
}

std::tuple<std::string, std::string, std::string> FilesTest::select(std::filesystem::path const& target, core::files::SaveKind kind)
{
    auto [id, generation] = begin();
    // Scripted before the command runs, since the command is what asks for the save window.
    dialogs->script_save(framework::DialogEntry { target });
    auto request = args(id, generation);
    request["filename"] = target.filename().string();
    request["kind"] = std::string(core::files::save_kind_text(kind));
    auto selection = record(call("native_select_save_target", request));
    EXPECT_EQ(selection.value("status", ""), "selected");
    return { id, generation, selection.value("ticket", "") };
}

// Returns the raw answer, so a test can examine a refused commit as well as a successful one.
Answer FilesTest::commit(std::string const& id, std::string const& generation, std::string const& ticket, std::string const& base64)
{
    Json request = args(id, generation);
    request["ticket"] = ticket;
    request["contentBase64"] = base64;
    return call("native_commit_save", request);
}

} // namespace files_test
