// The broker's operation slot: begin, liveness, expiry, lookup, retiring and the
// receipts, driven by clocks the test moves.

#include "export_fixture.hpp"

#include <gtest/gtest.h>


using namespace export_test;
using core::exporting::ExportErrorCode;
using core::exporting::ExportFamily;
using core::exporting::ExportPhase;
using core::exporting::ExportPlatform;

namespace {

// The 180 seconds an operation may live, in nanoseconds, for sums with host clock readings.
constexpr std::uint64_t lifetime = 180'000'000'000;

// Tries to begin an export and returns the refusal's code, or nullopt when it began. The local
// context is never run, so work posted to it does not execute; an operation that did begin stays
// in the broker's slot.
std::optional<ExportErrorCode> begin_code(ExportApp& app, std::string const& id = id_a)
{
    asio::io_context context;
    auto begun = core::exporting::begin_export_operation(app.broker().shared_from_this(),
        context.get_executor(), *core::exporting::parse_operation_id(id), {}, ExportFamily::exporting);
    if (begun)
        return std::nullopt;
    return begun.error().code;
}

} // namespace

// The deadline is the reading plus the lifetime, and it has to fit the platform's range. On
// pdfAndCsv that is the full unsigned range: UINT64_MAX - lifetime ends exactly at the maximum and
// passes, while one more would wrap to 0. On csvOnly the sum must stay below 2^63, and a reading
// of 0 is refused as well.
TEST(ExportBroker, begin_refuses_clock_readings_it_cannot_bound)
{
    struct Case {
        ExportPlatform platform;
        std::optional<std::uint64_t> reading;
        std::optional<ExportErrorCode> expected;
    };
    std::vector<Case> const cases {
        { ExportPlatform::pdfAndCsv, std::nullopt, ExportErrorCode::unavailable },
        { ExportPlatform::pdfAndCsv, UINT64_MAX - lifetime + 1, ExportErrorCode::invalidRequest },
        { ExportPlatform::pdfAndCsv, UINT64_MAX - lifetime, std::nullopt },
        { ExportPlatform::pdfAndCsv, 0, std::nullopt },
        { ExportPlatform::csvOnly, 0, ExportErrorCode::invalidRequest },
        { ExportPlatform::csvOnly, (std::uint64_t { 1 } << 63) - lifetime, ExportErrorCode::invalidRequest },
        { ExportPlatform::csvOnly, (std::uint64_t { 1 } << 63) - lifetime - 1, std::nullopt },
    };
    for (auto const& c : cases) {
        // Each case gets its own application, because an operation begun by one case would make
        // the next one busy.
        ExportApp app({ .platform = c.platform });
        if (c.reading)
            app.host_clock->set(*c.reading);
        else
            app.host_clock->clear();
        // A missing reading is printed as -1 converted to unsigned, that is, as the largest 64-bit
        // value.
        EXPECT_EQ(begin_code(app), c.expected) << int(c.platform) << " " << c.reading.value_or(-1);
    }
}

TEST(ExportBroker, no_operation_begins_or_lives_on_this_platforms_clock)
{
    // Built without the fixture's services, so the broker uses its own defaults instead of the
    // fake clocks.
    auto broker = std::make_shared<core::exporting::NativeExportBroker>();
    asio::io_context context;
    auto begun = core::exporting::begin_export_operation(broker, context.get_executor(), *core::exporting::parse_operation_id(id_a), {},
        ExportFamily::exporting);
    ASSERT_FALSE(begun);
    EXPECT_EQ(begun.error(), core::exporting::export_error(ExportErrorCode::unavailable));
    // A refused begin must leave the slot empty, not holding a half-made operation.
    EXPECT_EQ(**broker->state().lock(), nullptr);
}

TEST(ExportBroker, begin_is_busy_while_an_operation_lives_and_replaces_one_past_its_deadline)
{
    ExportApp app;
    auto first = app.begin(ExportFamily::exporting);
    EXPECT_EQ(begin_code(app, id_b), ExportErrorCode::busy);
    // The refused begin must not have closed the operation that holds the slot.
    EXPECT_TRUE(first->open.load());

    // A host call in flight keeps a new begin out even with no live operation.
    core::exporting::retire_operation(app.broker(), *first, ExportPhase::cancelled);
    {
        // The claim lasts until the end of this block, which is why the begin after it can
        // succeed.
        auto flag = core::mobile_wait::claim_host_call_flag(app.broker().host_call_flags(), core::mobile_wait::HostCallFlag::hostCall);
        ASSERT_TRUE(flag);
        EXPECT_EQ(begin_code(app, id_b), ExportErrorCode::busy);
    }
    // Retiring does not empty the slot: the cancelled operation stays there until a successful
    // begin replaces it, and the busy begin did not.
    EXPECT_EQ((**app.broker().state().lock()).get(), first.get());

    auto second = app.begin(ExportFamily::exporting, {}, id_b, id_a);
    ASSERT_TRUE(second);
    EXPECT_EQ(phase_of(*first), ExportPhase::cancelled);
    // Past its deadline an open operation no longer holds the slot: it is retired as expired.
    app.clock->advance(std::chrono::seconds(180));
    // Reuses id_a, the id of the first operation, which the slot no longer holds.
    auto third = app.begin(ExportFamily::sharing);
    ASSERT_TRUE(third);
    EXPECT_FALSE(second->open.load());
    // Retiring also signals stop, so work waiting on the operation's receiver can end, and does
    // not merely clear the open flag.
    EXPECT_TRUE(core::mobile_wait::stop_requested(second->stop_receiver()));
    EXPECT_EQ(phase_of(*second), ExportPhase::expired);
    EXPECT_EQ((**app.broker().state().lock()).get(), third.get());
}

TEST(ExportBroker, the_watchdog_retires_an_operation_as_expired_when_its_deadline_passes)
{
    ExportApp app;
    auto operation = app.begin(ExportFamily::exporting);
    app.clock->advance(std::chrono::seconds(179));
    // Waiting for idle gives a watchdog that fires too early the chance to do so, which makes the
    // next check meaningful. At 179 of 180 seconds the operation must still be open.
    ASSERT_TRUE(app.idle());
    EXPECT_TRUE(operation->open.load());
    app.clock->advance(std::chrono::seconds(1));
    // No begin, lookup or receipt touches the operation here, so it is closed by the clock move
    // alone.
    EXPECT_TRUE(settles(app, [&] { return !operation->open.load(); }));
    EXPECT_EQ(phase_of(*operation), ExportPhase::expired);
}

TEST(ExportBroker, liveness_needs_open_time_left_on_both_clocks_and_the_slot)
{
    ExportApp app;
    auto operation = app.begin(ExportFamily::sharing);
    EXPECT_TRUE(core::exporting::export_operation_is_current(app.broker(), *operation));
    EXPECT_TRUE(core::exporting::check_share_operation_live(app.broker(), *operation));

    // Without a host clock reading the time left cannot be shown, so the operation counts as not
    // current even though the other clock has not moved.
    app.host_clock->clear();
    EXPECT_FALSE(core::exporting::export_operation_is_current(app.broker(), *operation));
    // The operation began at a host reading of 5'000'000'000, so its deadline is 185'000'000'000.
    // The deadline itself is already too late, and one nanosecond earlier is still in time.
    app.host_clock->set(5'000'000'000 + lifetime);
    EXPECT_FALSE(core::exporting::export_operation_is_current(app.broker(), *operation));
    app.host_clock->set(5'000'000'000 + lifetime - 1);
    // Current again after two failed checks: asking about liveness only reads and does not retire
    // the operation.
    EXPECT_TRUE(core::exporting::export_operation_is_current(app.broker(), *operation));

    EXPECT_EQ(begin_code(app, id_b), ExportErrorCode::busy) << "the share operation holds the slot";
    core::exporting::retire_operation(app.broker(), *operation, ExportPhase::cancelled);
    EXPECT_FALSE(core::exporting::export_operation_is_current(app.broker(), *operation));
    // The check answers expired for an operation that was retired as cancelled, so its code does
    // not tell how the operation ended.
    EXPECT_EQ(core::exporting::check_share_operation_live(app.broker(), *operation).error().code, ExportErrorCode::expired);
}

// An open phase takes the requested final phase unless the document may have left, in which case
// it becomes unknown: prepared with may_have set, retired as failed, ends as unknown. A phase that
// is already final ignores the request, so a late cancel cannot overwrite a reported export.
TEST(ExportBroker, retiring_makes_an_open_phase_final_once_and_keeps_a_final_one)
{
    struct Case {
        ExportPhase before;
        bool may_have;
        ExportPhase retire_as;
        ExportPhase after;
    };
    std::vector<Case> const cases {
        { ExportPhase::reserved, false, ExportPhase::cancelled, ExportPhase::cancelled },
        { ExportPhase::prepared, true, ExportPhase::failed, ExportPhase::unknown },
        { ExportPhase::presenting, true, ExportPhase::cancelled, ExportPhase::unknown },
        { ExportPhase::expired, false, ExportPhase::cancelled, ExportPhase::expired },
        { ExportPhase::systemReportedExported, true, ExportPhase::cancelled, ExportPhase::systemReportedExported },
    };
    for (auto const& c : cases) {
        ExportApp app;
        auto operation = app.begin(ExportFamily::exporting);
        {
            // The guard lives in its own block so that the state is unlocked before
            // retire_operation needs it.
            auto state = operation->state.lock();
            (*state)->phase = c.before;
            (*state)->may_have = c.may_have;
            (*state)->ticket = id_b;
        }
        core::exporting::retire_operation(app.broker(), *operation, c.retire_as);
        auto state = operation->state.lock();
        EXPECT_EQ((*state)->phase, c.after) << core::exporting::export_phase_name(c.before);
        // The ticket is dropped only when an open phase becomes final; an operation that was
        // already final keeps the one it had.
        EXPECT_EQ((*state)->ticket.has_value(), !core::exporting::is_open_phase(c.before)) << core::exporting::export_phase_name(c.before);
        EXPECT_FALSE(operation->open.load());
    }
}

TEST(ExportBroker, the_lookup_says_whether_the_pair_may_name_a_document_that_left)
{
    ExportApp app;
    // Returns nullopt when the pair is found, otherwise the refusal's may_have_exported flag. The
    // code is invalidRequest in each refusal, so the flag is what tells the cases apart.
    auto const may_have = [&](std::string const& id, std::string const& generation, ExportFamily family) -> std::optional<bool> {
        auto found = core::exporting::find_export_operation(app.broker(), id, generation, family);
        if (found)
            return std::nullopt;
        EXPECT_EQ(found.error().code, ExportErrorCode::invalidRequest);
        return found.error().may_have_exported;
    };
    // With an empty slot the broker cannot rule out that a well-formed pair named an earlier
    // operation, so it answers true.
    EXPECT_EQ(may_have(id_a, id_b, ExportFamily::exporting), true) << "no current operation";

    auto operation = app.begin(ExportFamily::exporting);
    EXPECT_EQ(may_have(id_a, id_b, ExportFamily::exporting), std::nullopt);
    EXPECT_EQ(may_have(upper(id_a), upper(id_b), ExportFamily::exporting), std::nullopt);
    // The nil id, a text one digit short and a braced form are not acceptable ids, so they cannot
    // have named an operation and the answer is false.
    EXPECT_EQ(may_have(nil_id, id_b, ExportFamily::exporting), false);
    EXPECT_EQ(may_have(id_a, "b7e2a1c4-5d6f-4a8b-8c9d-0e1f2a3b4c5", ExportFamily::exporting), false);
    EXPECT_EQ(may_have(id_a, "{b7e2a1c4-5d6f-4a8b-8c9d-0e1f2a3b4c5d}", ExportFamily::exporting), false);
    // Well-formed ids that do not match the current operation, here by family and then by swapped
    // order, might belong to an earlier one, so the answer is true.
    EXPECT_EQ(may_have(id_a, id_b, ExportFamily::sharing), true);
    EXPECT_EQ(may_have(id_b, id_a, ExportFamily::exporting), true);

    // The two poisoned locks answer differently. An unreadable key gives false, like a key not yet
    // recorded, while an unreadable slot gives true, like having no current operation.
    operation->key.poison();
    EXPECT_EQ(may_have(id_a, id_b, ExportFamily::exporting), false);
    app.broker().state().poison();
    EXPECT_EQ(may_have(id_a, id_b, ExportFamily::exporting), true);
    EXPECT_EQ(begin_code(app, id_b), ExportErrorCode::invalidRequest);
}

TEST(ExportBroker, an_unrecorded_key_is_found_by_no_pair_and_a_recorded_one_is_never_replaced)
{
    ExportApp app;
    asio::io_context context;
    auto broker = app.broker().shared_from_this();
    // Begins through the broker directly, because the fixture's begin would record the key at
    // once.
    auto operation = *core::exporting::begin_export_operation(broker, context.get_executor(), *core::exporting::parse_operation_id(id_a), {},
        ExportFamily::exporting);
    EXPECT_EQ(core::exporting::find_export_operation(app.broker(), id_a, id_b, ExportFamily::exporting).error(),
        core::exporting::export_error(ExportErrorCode::invalidRequest, false));
    EXPECT_EQ(core::exporting::recorded_export_key(*operation).error().code, ExportErrorCode::invalidRequest);
    EXPECT_TRUE(core::exporting::record_export_key(*operation, key_of(id_a, id_b)));
    // The second record reports success yet changes nothing: the key read back is still the pair
    // of id_a and id_b. A caller therefore cannot take success as proof that its own key was
    // stored.
    EXPECT_TRUE(core::exporting::record_export_key(*operation, key_of(id_a, id_a)));
    EXPECT_EQ(*core::exporting::recorded_export_key(*operation), key_of(id_a, id_b));
    operation->key.poison();
    EXPECT_FALSE(core::exporting::record_export_key(*operation, key_of(id_a, id_b)));
}

TEST(ExportBroker, share_errors_carry_the_recorded_key_and_the_operations_flag)
{
    ExportApp app;
    // Without an operation both ids are null and the flag is false. Comparing the dumped text pins
    // the order of the members as well as their values.
    EXPECT_EQ(core::exporting::encode_share_error(core::exporting::to_share_error(core::exporting::export_error(ExportErrorCode::busy), nullptr)).dump(),
        R"({"version":1,"family":"share","code":"busy","message":"原文件或分享操作仍在处理中；没有新增分享","operationId":null,"generation":null,"mayHaveShared":false})");
    auto operation = app.begin(ExportFamily::sharing);
    (*operation->state.lock())->may_have = true;
    // The error is made without a key or flag, and the conversion takes both from the operation.
    auto const error = core::exporting::to_share_error(core::exporting::export_error(ExportErrorCode::expired), operation.get());
    EXPECT_EQ(error, (core::exporting::ShareError { ExportErrorCode::expired, key_of(id_a, id_b), true }));
    operation->state.poison();
    auto failure = core::exporting::export_error(ExportErrorCode::invalidResponse);
    // With the state unreadable, the flag falls to the cautious side, so nobody is told that the
    // document surely stayed.
    core::exporting::apply_operation_may_have(*operation, failure);
    EXPECT_TRUE(failure.may_have_exported) << "a poisoned state counts as possibly exported";
}

// Busy leaves the operation open, expired and cancelled retire it under their own names, and the
// two other codes tried end it as failed. No document may have left in these cases; otherwise
// retiring would give unknown.
TEST(ExportBroker, a_failed_share_step_retires_by_its_code)
{
    struct Case {
        ExportErrorCode code;
        ExportPhase after;
    };
    for (auto const& c : std::vector<Case> { { ExportErrorCode::busy, ExportPhase::reserved },
             { ExportErrorCode::expired, ExportPhase::expired }, { ExportErrorCode::cancelled, ExportPhase::cancelled },
             { ExportErrorCode::unavailable, ExportPhase::failed }, { ExportErrorCode::invalidResponse, ExportPhase::failed } }) {
        ExportApp app;
        auto operation = app.begin(ExportFamily::sharing);
        auto error = core::exporting::export_error(c.code);
        core::exporting::retire_after_share_failure(app.broker(), *operation, error);
        EXPECT_EQ(phase_of(*operation), c.after) << core::exporting::export_error_code_name(c.code);
        EXPECT_EQ(operation->open.load(), c.code == ExportErrorCode::busy);
    }
}

TEST(ExportBroker, receipts_show_the_phase_ticket_and_time_left_as_each_family_names_them)
{
    ExportApp app;
    auto operation = app.begin(ExportFamily::sharing, { core::exporting::DocumentKind::csv, 0 });
    core::exporting::ExportMetadata const metadata { core::exporting::DocumentKind::csv, "Quillarium-roster.csv", 12, std::string(64, 'a'), std::nullopt };
    {
        auto state = operation->state.lock();
        (*state)->phase = ExportPhase::prepared;
        (*state)->ticket = id_b;
        (*state)->metadata = metadata;
    }
    app.clock->advance(std::chrono::milliseconds(250));
    auto shared = core::exporting::share_status_receipt(app.broker(), *operation);
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->phase, core::exporting::SharePhase::prepared);
    EXPECT_EQ(shared->ticket, id_b);
    EXPECT_EQ(shared->metadata, metadata);
    // The 180'000 ms lifetime less the 250 ms that passed.
    EXPECT_EQ(shared->remaining_ms, 179750u);
    // The export receipt can be read from a share operation, and it shows the same ticket.
    EXPECT_EQ(core::exporting::export_status_receipt(app.broker(), *operation)->ticket, id_b);

    (*operation->state.lock())->may_have = true;
    EXPECT_EQ(core::exporting::share_status_receipt(app.broker(), *operation)->ticket, std::nullopt) << "no ticket once it may have left";

    (*operation->state.lock())->phase = ExportPhase::systemReportedCancelled;
    // A share receipt has no counterpart for this phase, so it is refused instead of being mapped
    // to a near one.
    EXPECT_EQ(core::exporting::share_status_receipt(app.broker(), *operation).error().code, ExportErrorCode::invalidResponse);
    (*operation->state.lock())->phase = ExportPhase::unknown;
    EXPECT_EQ(core::exporting::share_status_receipt(app.broker(), *operation)->phase, core::exporting::SharePhase::unknown);
    // A final phase has no time left to show, although the clock is still well before the
    // deadline.
    EXPECT_EQ(core::exporting::share_status_receipt(app.broker(), *operation)->remaining_ms, 0u);

    (*operation->state.lock())->document_known = false;
    EXPECT_EQ(core::exporting::export_status_receipt(app.broker(), *operation)->document, std::nullopt);
}

TEST(ExportBroker, a_share_receipt_of_an_operation_out_of_time_retires_it_as_expired)
{
    ExportApp app;
    auto operation = app.begin(ExportFamily::sharing);
    // Leaves 500 microseconds of the lifetime. The deadline has not passed, so it is the receipt,
    // rounding down to 0 ms, that retires the operation.
    app.clock->advance(std::chrono::milliseconds(179'999) + std::chrono::microseconds(500));
    auto receipt = core::exporting::share_status_receipt(app.broker(), *operation);
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->phase, core::exporting::SharePhase::expired) << "less than a millisecond left reads as none";
    EXPECT_EQ(receipt->remaining_ms, 0u);
    EXPECT_FALSE(operation->open.load());

    // This begin succeeds because the receipt closed the share operation, which would otherwise
    // have kept it busy.
    auto export_operation = app.begin(ExportFamily::exporting, {}, id_b, id_a);
    // A share receipt refuses an operation of the export family, even one that is current and
    // open.
    EXPECT_EQ(core::exporting::share_status_receipt(app.broker(), *export_operation).error().code, ExportErrorCode::invalidRequest);
}
