// Commits one large PDF into the folder given as argv[1] under the name "crash.pdf".
// Writes "ready" when only the commit is left to do and "done" when it answered;
// the crash test kills it somewhere in between.

#include "files_fixture.hpp"

#include "apps/teacher/dispatcher.hpp"

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv)
{
    using namespace files_test;
    if (argc != 3)
        return 2;
    std::filesystem::path const folder = argv[1];
    std::size_t const size = std::stoul(argv[2]);

    auto dialogs = std::make_shared<ScriptedDialogService>();
    framework::AppBuilder builder;
    builder.manage<core::files::NativeFileBroker>();
    builder.manage<framework::DialogServiceHandle>(dialogs);
    builder.invoke_handler(&teacher::invoke_dispatcher);
    TestApp app(std::move(builder), framework::AppContext {});

    auto const id = new_id();
    auto begun = Json::parse(*framework::testing::json_of(app.invoke("native_begin_file_operation", Json { { "operationId", id } }.dump())));
    std::string const generation = begun["generation"];
    dialogs->script_save(framework::DialogEntry { folder / "crash.pdf" });
    auto selection = Json::parse(*framework::testing::json_of(app.invoke("native_select_save_target",
        Json { { "operationId", id }, { "generation", generation }, { "filename", "crash.pdf" }, { "kind", "pdf" } }.dump())));
    // Built by hand: the JSON writer is slow on a large string in a debug build.
    std::string payload = R"({"operationId":")" + id + R"(","generation":")" + generation + R"(","ticket":")"
        + selection["ticket"].get<std::string>() + R"(","contentBase64":")" + codec::encode_base64(make_pdf(size)) + R"("})";

    (void)!::write(1, "ready\n", 6);
    auto answer = app.invoke("native_commit_save", std::move(payload));
    bool const saved = framework::testing::json_of(answer).has_value();
    (void)!::write(1, saved ? "done\n" : "fail\n", 5);
    return saved ? 0 : 1;
}
