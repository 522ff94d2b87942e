#pragma once

// The one expiry task of every family: it waits for the operation's stop or its
// deadline, then ends the operation only if the deadline really passed.
//
// The deadline really passed when, once the wait is over, the family's clock reads
// at or past it. A stop that comes first means the operation already ended some
// other way (a cancel, a failure, a replacement), and ending it again as expired
// would turn that ending into an expiry; `expire` still checks that the operation
// is open, since a stop and the deadline may both come while the task sleeps.

#include "core/native_mobile_wait/deadline.hpp"
#include "core/native_mobile_wait/stop_deadline_wait.hpp"
#include "core/native_mobile_wait/stop_signal.hpp"

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace core::broker_kit {

// `expire` runs on the task's executor; it holds what it needs weakly, so that an
// abandoned operation does not outlive its broker.
template <class Expire>
asio::awaitable<void> expiry_task(mobile_wait::StopReceiver stop, mobile_wait::Deadline deadline, mobile_wait::ClockHandle clock, Expire expire)
{
    if (!mobile_wait::stop_requested(stop)) {
        mobile_wait::StopDeadlineOrValueWait<> wait(co_await asio::this_coro::executor, stop, deadline, *clock);
        (void)co_await wait.next(std::nullopt); // a stop or the deadline
    }
    if (mobile_wait::deadline_has_passed(deadline, *clock))
        std::move(expire)();
}

// The expiry task of an operation held weakly with its broker: `retire(broker,
// operation)` runs when the deadline really passed and both are still alive; it
// tests whether the operation is still open.
template <class Broker, class Operation, class Retire>
asio::awaitable<void> operation_expiry_task(std::weak_ptr<Broker> broker, std::weak_ptr<Operation> operation,
    mobile_wait::StopReceiver stop, mobile_wait::Deadline deadline, mobile_wait::ClockHandle clock, Retire retire)
{
    return expiry_task(std::move(stop), deadline, std::move(clock),
        [broker = std::move(broker), operation = std::move(operation), retire = std::move(retire)]() mutable {
            auto alive_broker = broker.lock();
            auto alive_operation = operation.lock();
            if (alive_broker && alive_operation)
                retire(alive_broker, alive_operation);
        });
}

} // namespace core::broker_kit
