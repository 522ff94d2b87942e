#pragma once

// One way to write a command: its body returns the answer, and the table walk writes
// it once, after the body has returned, so no answer is ever written while the body
// still holds a broker lock.

#include "framework/invoke.hpp"

#include <asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace framework {

inline Answer json_answer(std::string json_text) { return JsonAnswer { std::move(json_text) }; }
inline Answer bytes_answer(std::vector<std::uint8_t> bytes) { return BytesAnswer { std::move(bytes) }; }
inline Answer error_answer(std::string error_json) { return ErrorAnswer { std::move(error_json) }; }
// Fails the call with the message as a JSON string.
inline Answer error_message(std::string_view message) { return ErrorAnswer { json_string(message) }; }

// An inline body answers on the calling thread; a task body runs in a detached task
// on the runtime, which owns the call for as long as the body runs.
using InlineBody = Answer (*)(Invoke& call);
using TaskBody = asio::awaitable<Answer> (*)(Invoke& call);
// Calls whose answers reach the page in the order the calls came, whether each is
// answered at once or later from the runtime: an answer that is ready before the
// answers of earlier calls waits for them. A family that defers some calls keeps
// one; only the table walk takes and fills its turns.
class AnswerTurns {
public:
    AnswerTurns() = default;
    AnswerTurns(AnswerTurns const&) = delete;
    AnswerTurns& operator=(AnswerTurns const&) = delete;

private:
    friend class AnswerTurn;
    struct Ready {
        Resolver resolver;
        Answer answer;
    };
    std::uint64_t take();
    // None: the call went unanswered, and the turns behind it go on.
    void give(std::uint64_t turn, std::optional<Ready> ready);

    std::mutex m_mutex;
    std::uint64_t m_taken = 0;
    std::uint64_t m_next = 0; // the oldest turn not yet answered
    std::map<std::uint64_t, std::optional<Ready>> m_waiting;
    bool m_answering = false; // one thread answers at a time, so answers keep their order
};

// A deferring body's outcome whose answer takes its turn among `turns`, the turn
// being taken as the body returns on the delivering thread.
struct InTurn {
    AnswerTurns* turns;
    std::variant<Answer, asio::awaitable<Answer>> rest;
};

// An inline body that never waits on the calling thread: it answers at once, or it
// hands back the rest of its work, which the table walk runs on the runtime and
// answers from there. The call stays where the body saw it until the rest is over,
// so the rest may keep using it.
using Deferred = std::variant<Answer, asio::awaitable<Answer>, InTurn>;
using DeferringBody = Deferred (*)(Invoke& call);

// A row is always made with its body: there is no empty row and no null literal.
struct CommandRow {
    constexpr CommandRow(std::string_view row_name, InlineBody inline_body)
        : name(row_name)
        , body(inline_body)
    {
    }
    constexpr CommandRow(std::string_view row_name, TaskBody task_body)
        : name(row_name)
        , body(task_body)
    {
    }
    constexpr CommandRow(std::string_view row_name, DeferringBody deferring_body)
        : name(row_name)
        , body(deferring_body)
    {
    }
    CommandRow(std::string_view, std::nullptr_t) = delete;

    std::string_view name;
    std::variant<InlineBody, TaskBody, DeferringBody> body;
};

// An inline body run as a task, for a command that must not hold the calling
// thread (it waits on a store or a lock).
template <InlineBody body>
asio::awaitable<Answer> on_runtime(Invoke& call)
{
    co_return body(call);
}

// One table out of several families' rows, in the order given.
template <std::size_t... sizes>
constexpr std::array<CommandRow, (sizes + ...)> join_rows(std::array<CommandRow, sizes> const&... families)
{
    auto const row_at = [&](std::size_t index) {
        CommandRow const* row = nullptr;
        bool found = false;
        std::size_t first = 0;
        (((!found && index < first + sizes) ? (row = &families[index - first], found = true) : false, first += sizes), ...);
        return *row;
    };
    return [&]<std::size_t... index>(std::index_sequence<index...>) {
        return std::array<CommandRow, (sizes + ...)> { row_at(index)... };
    }(std::make_index_sequence<(sizes + ...)> {});
}

// Runs the first row whose name equals the call's command by exact comparison and answers the
// call with what its body returns; an exception that escapes the body becomes the
// call's error answer. False, with the call unanswered, when no row matches.
bool dispatch(std::span<CommandRow const> table, Invoke call);
// The same, answering a call that no row matches with what `unmatched` returns, for a
// plugin whose every call must be answered by its own table.
void dispatch(std::span<CommandRow const> table, Invoke call, InlineBody unmatched);

// The table of a plugin that serves the page no command.
inline constexpr std::array<CommandRow, 0> no_rows {};

// A plugin's handler made of its table: it takes the calls its rows name and leaves
// every other one to the framework.
template <auto const& table>
bool dispatch_table(Invoke call)
{
    return dispatch(table, std::move(call));
}
// The handler of a plugin that answers every call itself: a call no row names gets
// what `unmatched` returns.
template <auto const& table, InlineBody unmatched>
bool dispatch_every_call(Invoke call)
{
    dispatch(table, std::move(call), unmatched);
    return true;
}

} // namespace framework
