/*
 * Exercises three helpers: the check of a handoff PDF's head and end marker, the JSON form of a
 * text list, and the coroutine that reports an expiry. The first two are plain calls compared with
 * expected results. The expiry test drives its coroutine on a local io_context with a fake clock,
 * so no real time passes. Each step there changes the clock or the stop signal and then polls the
 * context, which lets the coroutine react before the next step.
 */
#include "core/broker_kit/expiry_task.hpp"
#include "core/broker_kit/pdf_end.hpp"
#include "core/broker_kit/text_list.hpp"
#include "core/native_mobile_wait/deadline.hpp"
#include "core/native_mobile_wait/stop_signal.hpp"
#include "platform/monotonic_clock.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

using namespace core::broker_kit;

namespace {

std::vector<std::uint8_t> bytes_of(std::string const& text) { return { text.begin(), text.end() }; }

} // namespace

TEST(HandoffPdf, the_end_marker_must_close_the_last_1024_bytes_after_trailing_white_space)
{
    // With 9 + 3000 bytes the body is longer than the 1024-byte window, so the cases built on it
    // depend on where the marker lies.
    std::string const body = "%PDF-1.7\n" + std::string(3000, 'x');
    // The marker is 5 bytes: followed by 1019 spaces it fills the window exactly (5 + 1019 =
    // 1024), while with 1020 its first byte falls outside. The "no head" case lacks only the
    // hyphen of "%PDF-".
    struct {
        std::string name;
        std::string document;
        bool passes;
    } const cases[] = {
        { "marker at the very end", body + "%%EOF", true },
        { "marker then CR LF and spaces", body + "%%EOF\r\n  ", true },
        { "marker then every trailing space kind", body + "%%EOF\t\n\f\r ", true },
        { "marker then another byte", body + "%%EOF\r\nx", false },
        { "marker then a NUL", body + "%%EOF" + std::string(1, '\0'), false },
        { "trailing space fills the window up to the marker", body + "%%EOF" + std::string(1019, ' '), true },
        { "the marker straddles the window's start", body + "%%EOF" + std::string(1020, ' '), false },
        { "the marker before the last 1024 bytes", body + "%%EOF" + std::string(1030, '\n'), false },
        { "a short document is read whole", "%PDF-%%EOF", true },
        { "no head", "%PDF" + std::string(10, 'x') + "%%EOF", false },
        { "the head alone", "%PDF-", false },
        { "empty", "", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_handoff_pdf(bytes_of(c.document)), c.passes) << c.name;
}

TEST(TextList, writes_the_texts_as_a_json_array_in_list_order)
{
    constexpr std::array<std::string_view, 3> texts { "b", "a \"quoted\"", "中文" };
    EXPECT_EQ(encode_text_list(texts).dump(), R"(["b","a \"quoted\"","中文"])");
    EXPECT_EQ(encode_text_list({}).dump(), "[]");
}

TEST(ExpiryTask, expires_when_the_clock_reads_at_or_past_the_deadline_whatever_woke_it)
{
    using namespace std::chrono_literals;
    // The two advances add up to the 10 s of the deadline: 9 s leaves the clock one second short,
    // and one more second reaches it exactly.
    enum class Step { stop, advance_9s, advance_to_deadline };
    // Steps in before_start are taken before the coroutine is spawned, so the last two cases start
    // it with the stop already given. They differ only in the clock, and that decides whether
    // expiry is reported.
    struct {
        std::string name;
        std::vector<Step> before_start;
        std::vector<Step> after_start;
        bool expires;
    } const cases[] = {
        { "the clock reaches the deadline exactly", {}, { Step::advance_9s, Step::advance_to_deadline }, true },
        { "a stop before the deadline", {}, { Step::advance_9s, Step::stop }, false },
        { "a stop that left the clock short of it", { Step::stop }, { Step::advance_9s }, false },
        { "a stop that came with the deadline", { Step::advance_9s, Step::advance_to_deadline, Step::stop }, {}, true },
    };
    for (auto const& c : cases) {
        asio::io_context context;
        auto clock = std::make_shared<platform::FakeMonotonicClock>();
        auto const deadline = core::mobile_wait::deadline_after(*clock, 10s);
        auto [stop, receiver] = core::mobile_wait::new_stop_signal();
        auto const run = [&](Step step) {
            switch (step) {
            case Step::stop:
                stop.stop();
                break;
            case Step::advance_9s:
                clock->advance(9s);
                break;
            case Step::advance_to_deadline:
                clock->advance(1s);
                break;
            }
            context.restart(); // a context that ran out of work stays stopped
            context.poll();
        };
        for (auto step : c.before_start)
            run(step);
        // A counter and not a flag, so that a callback run twice fails as well.
        int expired = 0;
        bool ended = false;
        asio::co_spawn(context, expiry_task(receiver, deadline, clock, [&] { ++expired; }), [&](std::exception_ptr) { ended = true; });
        // Lets the new coroutine run up to its first wait, so that the steps after the start find
        // it waiting.
        context.restart();
        context.poll();
        for (auto step : c.after_start)
            run(step);
        // Must hold in every case: a stop that brings no expiry still has to end the coroutine.
        EXPECT_TRUE(ended) << c.name;
        EXPECT_EQ(expired, c.expires ? 1 : 0) << c.name;
    }
}
