#pragma once

#include "core/native_export/native_export.hpp"
#include "framework/testing/test_app.hpp"
#include "platform/monotonic_clock.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <string>

namespace export_test {

using Json = nlohmann::ordered_json;

// The host's clock, set by hand; it can also give no reading at all.
class FakeHostClock final : public core::MonotonicClock {
public:
    void set(std::uint64_t nanoseconds) { m_reading.store(nanoseconds); }
    void advance(std::chrono::nanoseconds by) { m_reading.fetch_add(static_cast<std::uint64_t>(by.count())); }
    void clear() { m_reading.store(none); }

protected:
    std::uint64_t first_unused_impl() const override { return 0; }
    std::uint64_t second_unused_impl() const override { return 0; }
    std::optional<std::uint64_t> reading_impl() const override
    {
        auto const value = m_reading.load();
        return value == none ? std::nullopt : std::optional(value);
    }

private:
    static constexpr std::uint64_t none = UINT64_MAX;
    std::atomic<std::uint64_t> m_reading { 5'000'000'000 };
};

inline constexpr char const* id_a = "3f2c6f0e-8d1b-4c2a-9e5f-1a2b3c4d5e6f";
inline constexpr char const* id_b = "b7e2a1c4-5d6f-4a8b-8c9d-0e1f2a3b4c5d";
inline constexpr char const* nil_id = "00000000-0000-0000-0000-000000000000";

std::string upper(std::string text);
core::WireKey key_of(std::string const& id, std::string const& generation);

// An application with the real dispatcher and an export broker whose clocks the
// test moves; no host is registered, as on this platform.
class ExportApp {
public:
    explicit ExportApp(core::ExportBrokerSettings settings = {});
    ~ExportApp();

    framework::Answer call(std::string const& command, Json const& args, std::string const& window = "main");
    framework::Answer call_text(std::string const& command, std::string const& json_args, std::string const& window = "main");

    core::NativeExportBroker& broker() { return *m_broker; }
    // Begins an operation as a host would have had it: reserved, with this key recorded.
    core::ExportOperationHandle begin(core::ExportFamily family, core::ExportDocument document = {},
        std::string const& id = id_a, std::string const& generation = id_b);

    std::shared_ptr<platform::FakeMonotonicClock> clock = std::make_shared<platform::FakeMonotonicClock>();
    std::shared_ptr<FakeHostClock> host_clock = std::make_shared<FakeHostClock>();

private:
    core::ExportBrokerHandle m_broker;
    std::unique_ptr<framework::testing::TestApp> m_app;
};

// The answer as JSON: the record, or the error value.
Json answer_json(framework::Answer const& answer);

} // namespace export_test
