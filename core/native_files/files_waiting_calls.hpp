#pragma once

// The inline file commands never wait on the thread that delivers calls. One that
// finds the broker lock held (a commit holds it through all its file work) hands its
// locked step to the runtime and is answered from there once the lock is free,
// exactly as it would have answered after waiting. Steps handed on are served one at
// a time in the order they came, and an inline call that comes meanwhile queues
// behind them, so the lock serves the page's inline calls in the order the page sent
// them.

#include "core/native_files/native_files.hpp"
#include "framework/command.hpp"
#include "framework/oneshot.hpp"

#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <mutex>

namespace core::files {

// The part of an inline command that runs under the broker lock; it may unlock
// before it returns its answer.
using LockedStep = std::move_only_function<framework::Answer(LockedFileBroker&)>;

// A step's answer, or what escaped it.
using StepOutcome = std::expected<framework::Answer, std::exception_ptr>;

struct WaitingFileCall {
    LockedStep step;
    framework::oneshot::Sender<StepOutcome> outcome;
};

// Steps that found the lock held, oldest first, and whether a task serves them.
struct WaitingFileCalls {
    std::mutex mutex;
    std::deque<WaitingFileCall> calls;
    bool served = false;
};

// Runs `step` under the broker lock on the calling thread when the lock is free and
// no earlier step waits for it; otherwise hands back the wait for its turn. A
// poisoned lock answers the state text either way.
framework::Deferred run_locked_inline(framework::Invoke const& call, NativeFileBroker& broker, LockedStep step);

} // namespace core::files
