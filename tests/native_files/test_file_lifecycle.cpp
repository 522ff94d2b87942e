/*
 * Drives the begin and cancel commands through the app and checks the broker's bookkeeping: one
 * current operation at a time, a generation that grows with each successful begin, and a memory of
 * recent ids. In these tests an operation stops being current by a cancel or by its deadline,
 * which a background task watches. Tests that look at the state itself take the broker lock
 * through lock_now and must let go of it before the next command. Deadline tests restart the
 * fixture with a fake clock, so time passes only when they advance it.
 */
#include "core/native_files/native_files.hpp"

#include "files_fixture.hpp"

#include <chrono>

using namespace files_test;
using namespace std::chrono_literals;

TEST_F(FilesTest, capabilities_answer_the_fixed_record_and_only_to_the_main_window)
{
    // The comparison is on the serialized text, so key order counts as much as the values. The
    // three limits are 32 MiB, 20 MiB and 100 MiB.
    auto const expected = R"({"platform":"windows","fileSave":true,"imageSelection":true,"sharing":false,"camera":false,)"
                          R"("heicConversion":false,"maxFileBytes":33554432,"maxImageBytes":20971520,"maxBatchBytes":104857600,)"
                          R"("maxPages":20,"limitations":["仅用户明确选择的文件/保存目标；JPEG/PNG/WebP，不支持相机、HEIC 转换或系统分享",)"
                          R"("保存仅创建新文件，不覆盖已有文件；实际设备权限与硬件仍需验收"]})";
    EXPECT_EQ(framework::testing::json_of(call("native_file_capabilities", Json::object())), expected);
    EXPECT_EQ(framework::testing::json_of(call("native_file_capabilities", { { "extra", 1 } })), expected);
    auto [id, generation] = begin();
    EXPECT_EQ(framework::testing::json_of(call("native_file_capabilities", Json::object())), expected);
    // A change of case, a trailing space and a longer label that starts with main show that the
    // label is compared whole.
    for (auto const* label : { "Main", "main ", "main2" })
        EXPECT_EQ(message(call("native_file_capabilities", Json::object(), { .window_label = label })),
            "仅 Quillarium 主窗口可执行文件操作");
}

TEST_F(FilesTest, generations_count_from_one_and_failed_begins_do_not_advance_them)
{
    auto first = new_id();
    EXPECT_EQ(framework::testing::json_of(call("native_begin_file_operation", { { "operationId", first } })),
        R"({"operationId":")" + first + R"(","generation":"1"})");
    EXPECT_EQ(message(call("native_begin_file_operation", { { "operationId", new_id() } })),
        "已有系统文件操作正在进行，请先完成或取消");
    EXPECT_EQ(record(call("native_cancel_file_operation", args(first, "1"))), true);
    // After the busy refusal above and this malformed id, the next begin still gets 2, so a
    // generation is taken only once a begin succeeds.
    EXPECT_EQ(message(call("native_begin_file_operation", { { "operationId", "nope" } })), "操作标识无效");
    auto [second, generation] = begin();
    EXPECT_EQ(generation, "2");
}

TEST_F(FilesTest, begin_accepts_every_text_form_of_a_version_4_id_and_echoes_it)
{
    std::string const canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // The five forms name the same UUID, yet each is accepted after the one before, so the reuse
    // check compares the text as sent and not the parsed value. Each turn must cancel, or the next
    // begin would be refused as busy.
    for (std::string const& form : { std::string("0F8FAD5B-D9CB-469F-A165-70867728950E"),
             std::string("{0f8fad5b-d9cb-469f-a165-70867728950e}"), std::string("urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"),
             std::string("0f8fad5bd9cb469fa16570867728950e"), canonical }) {
        auto receipt = record(call("native_begin_file_operation", { { "operationId", form } }));
        EXPECT_EQ(receipt["operationId"], form);
        EXPECT_EQ(record(call("native_cancel_file_operation", args(form, receipt["generation"]))), true);
    }
    struct {
        char const* id;
    } const refused[] = { { "6ba7b810-9dad-11d1-80b4-00c04fd430c8" }, { "00000000-0000-0000-0000-000000000000" },
        { "0f8fad5b-d9cb-469f-a165-70867728950" }, { "" }, { "report" } };
    for (auto const& c : refused)
        EXPECT_EQ(message(call("native_begin_file_operation", { { "operationId", c.id } })), "操作标识无效") << c.id;
}

TEST_F(FilesTest, begin_checks_the_id_form_before_the_busy_operation_and_that_before_reuse)
{
    auto [id, generation] = begin();
    EXPECT_EQ(message(call("native_begin_file_operation", { { "operationId", "x" } })), "操作标识无效");
    // This id is both current and already used; the busy text wins, and only after the cancel does
    // the reuse text show.
    EXPECT_EQ(message(call("native_begin_file_operation", { { "operationId", id } })), "已有系统文件操作正在进行，请先完成或取消");
    call("native_cancel_file_operation", args(id, generation));
    EXPECT_EQ(message(call("native_begin_file_operation", { { "operationId", id } })), "旧操作标识不可重复使用");
}

TEST_F(FilesTest, an_id_is_refused_until_128_newer_ids_have_been_begun)
{
    auto [old_id, old_generation] = begin();
    call("native_cancel_file_operation", args(old_id, old_generation));
    // The old id and these 127 make 128 remembered ids, so the old one is still just within reach.
    // The begin after the next check is the 128th newer id and pushes it out.
    for (int i = 0; i < 127; ++i) {
        auto [id, generation] = begin();
        ASSERT_EQ(record(call("native_cancel_file_operation", args(id, generation))), true);
    }
    EXPECT_EQ(message(call("native_begin_file_operation", { { "operationId", old_id } })), "旧操作标识不可重复使用");
    auto [id, generation] = begin();
    call("native_cancel_file_operation", args(id, generation));
    // Generations so far: 1 for the old id, 2 to 128 in the loop, 129 for the extra one. The
    // refused reuse took none, hence 130.
    EXPECT_EQ(record(call("native_begin_file_operation", { { "operationId", old_id } }))["generation"], "130");
}

TEST_F(FilesTest, cancel_refuses_malformed_generations_and_answers_false_for_anything_not_current)
{
    auto [id, generation] = begin();
    // A generation is decimal text from 1 up to the largest unsigned 64-bit value, without sign,
    // space or leading zero. 18446744073709551616 is 2^64, one too many.
    for (auto const* text : { "01", "0", "1a", "", "123456789012345678901", "18446744073709551616", "+1", " 1" })
        EXPECT_EQ(message(call("native_cancel_file_operation", args(id, text))), "操作代际无效") << text;
    // Well-formed but not current is an answer, not an error; the id and the generation must both
    // match.
    EXPECT_EQ(record(call("native_cancel_file_operation", args(id, "2"))), false);
    EXPECT_EQ(record(call("native_cancel_file_operation", args(new_id(), generation))), false);
    EXPECT_EQ(record(call("native_cancel_file_operation", args(id, generation))), true);
    EXPECT_EQ(record(call("native_cancel_file_operation", args(id, generation))), false);
}

TEST_F(FilesTest, argument_errors_come_before_the_window_guard)
{
    auto missing = call("native_begin_file_operation", Json::object(), { .window_label = "other" });
    EXPECT_EQ(message(missing), framework::argument_errors::missing_key("native_begin_file_operation", "operationId"));
    auto wrong_type = call("native_cancel_file_operation", { { "operationId", new_id() }, { "generation", 1 } });
    EXPECT_TRUE(message(wrong_type).starts_with(
        framework::argument_errors::invalid_type("native_cancel_file_operation", "generation", "")))
        << message(wrong_type);
}

TEST_F(FilesTest, a_refusal_from_another_window_changes_nothing)
{
    auto [id, generation] = begin();
    framework::testing::CallOptions other { .window_label = "second" };
    EXPECT_EQ(message(call("native_cancel_file_operation", args(id, generation), other)), "仅 Quillarium 主窗口可执行文件操作");
    EXPECT_EQ(message(call("native_begin_file_operation", { { "operationId", new_id() } }, other)),
        "仅 Quillarium 主窗口可执行文件操作");
    EXPECT_EQ(record(call("native_cancel_file_operation", args(id, generation))), true);
    EXPECT_EQ(begin().second, "2");
}

TEST_F(FilesTest, an_exhausted_generation_counter_refuses_begin_without_changing_the_state)
{
    {
        // The inner scope gives the lock back before begin needs it. With the counter at
        // 18446744073709551614 the next begin gets the largest value, and the one after has none
        // left.
        auto locked = lock_now();
        ASSERT_TRUE(locked);
        (*locked)->generation_counter = UINT64_MAX - 1;
    }
    auto [id, generation] = begin();
    EXPECT_EQ(generation, "18446744073709551615");
    call("native_cancel_file_operation", args(id, generation));
    auto refused = new_id();
    EXPECT_EQ(message(call("native_begin_file_operation", { { "operationId", refused } })), "操作代际已耗尽，请重启应用");
    auto locked = lock_now();
    // The refused id was not remembered and did not become current, so the state is as the cancel
    // left it.
    EXPECT_EQ((*locked)->recent_operation_ids.back(), id);
    EXPECT_FALSE((*locked)->current);
}

TEST_F(FilesTest, a_poisoned_broker_answers_its_text_and_never_crashes)
{
    auto [id, generation] = begin();
    broker().mutex().poison();
    std::string const text = "文件操作状态不可用，请重新启动应用";
    EXPECT_EQ(message(call("native_begin_file_operation", { { "operationId", new_id() } })), text);
    EXPECT_EQ(message(call("native_cancel_file_operation", args(id, generation))), text);
    auto read = args(id, generation);
    read["ticket"] = new_id();
    EXPECT_EQ(message(call("native_read_selected_image", read)), text);
    auto pick = call("native_pick_images", args(id, generation));
    EXPECT_EQ(message(pick), text);
    auto select = args(id, generation);
    select["filename"] = "a.pdf";
    select["kind"] = "pdf";
    EXPECT_EQ(message(call("native_select_save_target", select)), text);
    auto commit = args(id, generation);
    commit["ticket"] = new_id();
    commit["contentBase64"] = codec::encode_base64(make_pdf(100));
    EXPECT_EQ(message(call("native_commit_save", commit)), text);
}

TEST_F(FilesTest, an_operation_expires_at_its_deadline_without_any_other_command)
{
    auto clock = std::make_shared<platform::FakeMonotonicClock>();
    start({ .timings = { .operation_lifetime = 150ms }, .clock = clock });
    auto [id, generation] = begin();
    clock->advance(150ms);
    // The expiry runs on its own after the clock moves, so the state is polled, with the lock
    // taken anew for each look.
    EXPECT_TRUE(settles([&] {
        auto locked = lock_now();
        return !(*locked)->current;
    }));
    EXPECT_EQ(broker().running_expiry_tasks(), 0);
    auto read = args(id, generation);
    read["ticket"] = new_id();
    EXPECT_EQ(message(call("native_read_selected_image", read)), "文件操作已取消、过期或不属于当前代际");
    EXPECT_EQ(begin().second, "2");
}

TEST_F(FilesTest, a_dead_operation_is_expired_by_the_next_begin)
{
    auto clock = std::make_shared<platform::FakeMonotonicClock>();
    start({ .timings = { .operation_lifetime = 180s }, .clock = clock });
    auto [id, generation] = begin();
    clock->advance(180s);
    // The same id gives the reuse text and not the busy text: the dead operation no longer blocks,
    // but its id is still remembered.
    EXPECT_EQ(message(call("native_begin_file_operation", { { "operationId", id } })), "旧操作标识不可重复使用");
    EXPECT_EQ(begin().second, "2");
}

TEST_F(FilesTest, cancelling_wakes_the_expiry_task_at_once)
{
    auto [id, generation] = begin();
    // Waiting for the task first makes sure the cancel meets a running one, so the later zero is
    // not just a task that had yet to start.
    ASSERT_TRUE(settles([&] { return broker().running_expiry_tasks() == 1; }));
    EXPECT_EQ(record(call("native_cancel_file_operation", args(id, generation))), true);
    // The operation lives 180 s; only the stop signal can end the task this soon.
    EXPECT_TRUE(settles([&] { return broker().running_expiry_tasks() == 0; }));
}

TEST_F(FilesTest, the_expiry_task_of_an_ended_operation_never_removes_a_later_one)
{
    auto [first, first_generation] = begin();
    ASSERT_TRUE(settles([&] { return broker().running_expiry_tasks() == 1; }));
    EXPECT_EQ(record(call("native_cancel_file_operation", args(first, first_generation))), true);
    auto [id, generation] = begin();
    // The first task has woken and looked by the time only the second one runs.
    ASSERT_TRUE(settles([&] { return broker().running_expiry_tasks() == 1; }));
    // True here means the second operation was still current after the first task ended.
    EXPECT_EQ(record(call("native_cancel_file_operation", args(id, generation))), true);
}
