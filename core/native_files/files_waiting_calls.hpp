#pragma once

// No file command waits for the broker lock on a thread. An inline command that
// finds the lock busy (a commit holds it through all its file work) hands its locked
// step back to the table walk, which runs it on the runtime once the lock reaches
// its turn; a task command that comes while the lock is busy takes its turn as the
// call comes and waits for it in its task. The lock's line keeps the order in which
// the page sent the calls, so each answers exactly what it would have answered after
// waiting, and the inline commands' answers take their turns in that order too.

#include "core/native_files/native_files.hpp"
#include "framework/command.hpp"

#include <asio/awaitable.hpp>

#include <functional>
#include <optional>

namespace core::files {

// The part of an inline command that runs under the broker lock; it may unlock
// before it returns its answer.
using LockedStep = std::move_only_function<framework::Answer(LockedFileBroker&)>;

// Runs `step` under the broker lock on the calling thread when the lock is free and
// nobody is in line; otherwise hands back the wait for its turn. A poisoned lock
// answers the state text either way.
framework::Deferred run_locked_inline(NativeFileBroker& broker, LockedStep step);

// An inline command's answer given before its locked step, in its turn among the
// inline file answers.
framework::Deferred answer_in_turn(framework::Invoke const& call, framework::Answer answer);

// A task command's body: its turn in the lock's line is taken now, as the call comes,
// when the lock is busy, and `rest` runs on the runtime with it.
using TaskRest = asio::awaitable<framework::Answer> (*)(framework::Invoke& call, std::optional<FileBrokerTurn> turn);
framework::Deferred run_task_in_line(framework::Invoke& call, TaskRest rest);

} // namespace core::files
