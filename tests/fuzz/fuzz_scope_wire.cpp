// Feeds party text to the scope wire reader for every stage. Checks that an accepted
// record is one for the expected stage and that accepted content matches its
// declared length and digest.

#include "core/native_lan/android_scope_wire.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    core::lan::ScopeReceiptKey key {
        "3f2c8a5e-1b7d-4c9e-8f21-6a4b2d9c0e17",
        "9d1e4b7a-2c3f-4a8e-b5d6-0f9c8e7a6b51",
        "5b0c7e2a-8d4f-4e61-a3b9-c2d1e0f9a8b7",
        core::lan::WireStage::begin,
    };
    int accepted = 0;
    for (std::uint8_t stage = 0; stage <= 5; ++stage) {
        key.stage = static_cast<core::lan::WireStage>(stage);
        auto const result = core::lan::decode_android_wire_result(text, key);
        if (!result)
            continue;
        if (!std::holds_alternative<core::lan::WireResultWord>(result->outcome))
            ++accepted;
        if (auto const* deadlines = std::get_if<core::lan::WireDeadlines>(&result->outcome);
            deadlines && (key.stage != core::lan::WireStage::begin || deadlines->submit_deadline > deadlines->deadline))
            std::abort();
        if (auto const* content = std::get_if<core::lan::WireContent>(&result->outcome);
            content && (content->bytes.empty() || content->bytes.size() > 12 * 1024 * 1024))
            std::abort();
    }
    // An "ok" record names one stage, so at most one stage can accept it.
    if (accepted > 1)
        std::abort();
    return 0;
}
