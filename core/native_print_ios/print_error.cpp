#include "core/native_print_ios/print_error.hpp"

#include "core/native_print_ios/print_ids.hpp"

#include <nlohmann/json.hpp>

namespace core {

namespace {

std::string_view print_error_code_name(PrintErrorCode code)
{
    switch (code) {
    case PrintErrorCode::Unsupported:
        return "unsupported";
    case PrintErrorCode::InvalidRequest:
        return "invalidRequest";
    case PrintErrorCode::InvalidResponse:
        return "invalidResponse";
    case PrintErrorCode::Busy:
        return "busy";
    case PrintErrorCode::Expired:
        return "expired";
    case PrintErrorCode::Cancelled:
        return "cancelled";
    case PrintErrorCode::Unavailable:
        break;
    }
    return "unavailable";
}

std::string_view print_error_text(PrintErrorCode code)
{
    switch (code) {
    case PrintErrorCode::Unsupported:
        return "当前设备的系统打印尚未启用";
    case PrintErrorCode::InvalidRequest:
        return print_invalid_request_message;
    case PrintErrorCode::InvalidResponse:
        return "无法验证系统打印回执，请核对打印状态";
    case PrintErrorCode::Busy:
        return "原打印操作仍在处理中，请稍后核对状态";
    case PrintErrorCode::Expired:
        return "本次打印已过期；可能提交的作业不能据此撤回";
    case PrintErrorCode::Cancelled:
        return "已停止本地打印操作；不撤回可能已提交的作业";
    case PrintErrorCode::Unavailable:
        break;
    }
    return "系统打印服务当前不可用";
}

} // namespace

PrintError print_error_message(PrintErrorCode code, bool may_have_submitted)
{
    return PrintError { code, print_error_text(code), may_have_submitted };
}

PrintError print_error_from_wait_status(WaitStatus status)
{
    switch (status) {
    case WaitStatus::Busy:
        return print_error_message(PrintErrorCode::Busy);
    case WaitStatus::Stopped:
        return print_error_message(PrintErrorCode::Cancelled);
    case WaitStatus::Expired:
        return print_error_message(PrintErrorCode::Expired);
    case WaitStatus::Closed:
    case WaitStatus::Live:
        break;
    }
    return print_error_message(PrintErrorCode::Unavailable);
}

std::string print_error_json(PrintError const& error)
{
    nlohmann::ordered_json record;
    record["code"] = print_error_code_name(error.code);
    record["message"] = error.message;
    record["mayHaveSubmitted"] = error.may_have_submitted;
    return record.dump();
}

} // namespace core
