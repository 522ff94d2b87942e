#include "core/native_print_ios/print_error.hpp"

#include "core/native_print_ios/print_ids.hpp"

#include <nlohmann/json.hpp>

namespace core::print_ios {

namespace {

std::string_view print_error_code_name(PrintErrorCode code)
{
    switch (code) {
    case PrintErrorCode::unsupported:
        return "unsupported";
    case PrintErrorCode::invalidRequest:
        return "invalidRequest";
    case PrintErrorCode::invalidResponse:
        return "invalidResponse";
    case PrintErrorCode::busy:
        return "busy";
    case PrintErrorCode::expired:
        return "expired";
    case PrintErrorCode::cancelled:
        return "cancelled";
    case PrintErrorCode::unavailable:
        break;
    }
    return "unavailable";
}

std::string_view print_error_text(PrintErrorCode code)
{
    switch (code) {
    case PrintErrorCode::unsupported:
        return "当前设备的系统打印尚未启用";
    case PrintErrorCode::invalidRequest:
        return print_invalid_request_message;
    case PrintErrorCode::invalidResponse:
        return "无法验证系统打印回执，请核对打印状态";
    case PrintErrorCode::busy:
        return "原打印操作仍在处理中，请稍后核对状态";
    case PrintErrorCode::expired:
        return "本次打印已过期；可能提交的作业不能据此撤回";
    case PrintErrorCode::cancelled:
        return "已停止本地打印操作；不撤回可能已提交的作业";
    case PrintErrorCode::unavailable:
        break;
    }
    return "系统打印服务当前不可用";
}

} // namespace

PrintError print_error_message(PrintErrorCode code, bool may_have_submitted)
{
    return PrintError { code, print_error_text(code), may_have_submitted };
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
    case mobile_wait::WaitStatus::closed:
    case mobile_wait::WaitStatus::live:
        break;
    }
    return print_error_message(PrintErrorCode::unavailable);
}

std::string print_error_json(PrintError const& error)
{
    nlohmann::ordered_json record;
    record["code"] = print_error_code_name(error.code);
    record["message"] = error.message;
    record["mayHaveSubmitted"] = error.may_have_submitted;
    return record.dump();
}

} // namespace core::print_ios
