#pragma once

// The desktop print broker. Desktop printing is not enabled on this platform: the
// capabilities say so, select and commit always refuse, and a cancel answers from
// what the broker holds and otherwise from the shape of the id.

#include "core/native_mobile_wait/deadline.hpp"
#include "core/native_mobile_wait/stop_signal.hpp"
#include "framework/command.hpp"
#include "framework/poisonable_mutex.hpp"

#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace core::desktop_print {

namespace print_text {
inline constexpr std::string_view not_enabled = "macOS 系统打印候选尚未完成原生面板拦截验收，暂未启用";
inline constexpr std::string_view system_print_only = "只使用系统打印；系统接受不代表已经出纸，取消本地等待不撤销已提交作业";
inline constexpr std::string_view state_unusable = "打印会话状态不可用";
} // namespace print_text

struct RecentPrintOperation {
    std::string operation_id;
    bool may_have_submitted = false; // a job of it may have reached the system print service
};

enum class PrintSubmission : std::uint8_t { notSubmitted, mayHaveSubmitted };

// The one desktop print operation in progress. No command creates one here.
struct PrintOperation {
    std::string operation_id;
    mobile_wait::Deadline deadline {};
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
    mobile_wait::StopSender stop; // no default: every operation has its own signal
    PrintSubmission submission = PrintSubmission::notSubmitted;
};

struct PrintBrokerState {
    std::deque<RecentPrintOperation> recent; // oldest first
    std::optional<PrintOperation> current;
};

// Managed as a value; `clock` decides whether a current operation is still live.
class NativePrintBroker {
public:
    explicit NativePrintBroker(mobile_wait::ClockHandle clock = platform::system_monotonic_clock())
        : m_clock(std::move(clock))
    {
    }

    framework::PoisonableMutex<PrintBrokerState>& state() { return m_state; }
    platform::MonotonicClock const& clock() const { return *m_clock; }

private:
    mobile_wait::ClockHandle m_clock;
    framework::PoisonableMutex<PrintBrokerState> m_state;
};

enum class CancelStatus : std::uint8_t { cancelled, unknown, notFound };

struct PrintCancelReceipt {
    CancelStatus status = CancelStatus::notFound;
    bool may_have_submitted = false;

    friend bool operator==(PrintCancelReceipt const&, PrintCancelReceipt const&) = default;
};

std::string_view cancel_status_text(CancelStatus status);

// The cancel's work on the locked state: takes a dead current operation or the live
// one with this id out (signalling its stop), then answers from `recent` and the
// id's shape. Never adds to `recent`.
PrintCancelReceipt cancel_print_operation(PrintBrokerState& state, std::string_view operation_id,
    platform::MonotonicClock const& clock);

framework::Answer native_print_capabilities(framework::Invoke& call);
asio::awaitable<framework::Answer> native_select_print_settings(framework::Invoke& call);
asio::awaitable<framework::Answer> native_commit_print(framework::Invoke& call);
framework::Answer native_cancel_print(framework::Invoke& call);

// The family's rows of the program's command table.
inline constexpr std::array<framework::CommandRow, 4> desktop_print_commands { {
    { "native_print_capabilities", &native_print_capabilities },
    { "native_select_print_settings", &native_select_print_settings },
    { "native_commit_print", &native_commit_print },
    { "native_cancel_print", &native_cancel_print },
} };

} // namespace core::desktop_print
