#pragma once

// The inline file commands never wait on the thread that delivers calls. One that
// finds the broker lock held (a commit holds it through all its file work) goes on
// as a task on the runtime and answers from there once the lock is free, exactly as
// it would have answered after waiting. Calls handed on are served one at a time in
// the order they came, and an inline call that comes meanwhile queues behind them,
// so the lock serves the page's inline calls in the order the page sent them.

#include "core/native_files/native_files.hpp"
#include "framework/invoke.hpp"

#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace core {

// The part of an inline command that runs under the broker lock; it may unlock
// before it returns its answer, which is given only once the lock is free.
using LockedStep = std::move_only_function<framework::Answer(LockedFileBroker&)>;

struct WaitingFileCall {
    framework::Invoke call;
    LockedStep step;
};

// Calls that found the lock held, oldest first, and whether a task serves them.
struct WaitingFileCalls {
    std::mutex mutex;
    std::deque<WaitingFileCall> calls;
    bool served = false;
};

// Runs `step` under the broker lock on the calling thread when the lock is free and
// no earlier call waits for it; otherwise takes the call over and answers nothing
// here. A poisoned lock answers the state text either way.
std::optional<framework::Answer> run_locked_inline(framework::Invoke& call, NativeFileBroker& broker, LockedStep step);

} // namespace core
