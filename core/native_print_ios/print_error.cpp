/*
 * Turns a print error code into its fixed word and message, and an error into the JSON text the
 * page receives. Both texts sit in one table row picked by the code's number; a PrintError carries
 * the message along, while the word is looked up again only when the record is written.
 */
#include "core/native_print_ios/print_error.hpp"

#include "core/broker_kit/code_table.hpp"
#include "core/native_print_ios/print_ids.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>

namespace core::print_ios {

namespace {

struct CodeText {
    std::string_view word;
    std::string_view message;
};

// Indexed by the code, in the enum's order.
constexpr std::array<CodeText, 7> code_texts { {
    { "unsupported", "当前设备的系统打印尚未启用" },
    { "invalidRequest", print_invalid_request_message },
    { "invalidResponse", "无法验证系统打印回执，请核对打印状态" },
    { "busy", "原打印操作仍在处理中，请稍后核对状态" },
    { "expired", "本次打印已过期；可能提交的作业不能据此撤回" },
    { "cancelled", "已停止本地打印操作；不撤回可能已提交的作业" },
    { "unavailable", "系统打印服务当前不可用" },
} };
// Ties the row count to the last code: 7 rows against unavailable = 6, plus 1. Two swapped rows
// would still compile, so their order has to be kept by hand.
static_assert(code_texts.size() == static_cast<std::size_t>(PrintErrorCode::unavailable) + 1);

// A code outside the table reads as unavailable.
CodeText const& text_of(PrintErrorCode code)
{
    return broker_kit::row_of(code_texts, code, PrintErrorCode::unavailable);
}

} // namespace

PrintError print_error_message(PrintErrorCode code, bool may_have_submitted)
{
    return PrintError { code, text_of(code).message, may_have_submitted };
}

PrintError print_error_from_wait_status(mobile_wait::WaitStatus status)
{
    switch (status) {
    case mobile_wait::WaitStatus::busy:
        return print_error_message(PrintErrorCode::busy);
    case mobile_wait::WaitStatus::stopped:
        return print_error_message(PrintErrorCode::cancelled);
    case mobile_wait::WaitStatus::expired:
        return print_error_message(PrintErrorCode::expired);
    // Closed has no code of its own and live is no failure, so both leave the switch for the
    // unavailable answer.
    case mobile_wait::WaitStatus::closed:
    case mobile_wait::WaitStatus::live:
        break;
    }
    return print_error_message(PrintErrorCode::unavailable);
}

std::string print_error_json(PrintError const& error)
{
    nlohmann::ordered_json record;
    record["code"] = text_of(error.code).word;
    record["message"] = error.message;
    record["mayHaveSubmitted"] = error.may_have_submitted;
    return record.dump();
}

} // namespace core::print_ios
