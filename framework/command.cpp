#include "framework/command.hpp"

#include "framework/app.hpp"
#include "framework/runtime.hpp"

#include <asio/co_spawn.hpp>

#include <algorithm>
#include <memory>
#include <utility>

namespace framework {

// A call's place among its family's answers. Dropped unanswered (its task went with
// the runtime), it lets the answers behind it go on.
class AnswerTurn {
public:
    explicit AnswerTurn(AnswerTurns& turns)
        : m_turns(&turns)
        , m_number(turns.take())
    {
    }
    AnswerTurn(AnswerTurn&& other) noexcept
        : m_turns(std::exchange(other.m_turns, nullptr))
        , m_number(other.m_number)
    {
    }
    AnswerTurn& operator=(AnswerTurn&&) = delete;
    ~AnswerTurn()
    {
        if (m_turns)
            m_turns->give(m_number, std::nullopt);
    }

    void answer(Resolver resolver, Answer answer) &&
    {
        std::exchange(m_turns, nullptr)->give(m_number, AnswerTurns::Ready { std::move(resolver), std::move(answer) });
    }

private:
    AnswerTurns* m_turns;
    std::uint64_t m_number;
};

std::uint64_t AnswerTurns::take()
{
    std::lock_guard lock(m_mutex);
    return m_taken++;
}

void AnswerTurns::give(std::uint64_t turn, std::optional<Ready> ready)
{
    std::unique_lock lock(m_mutex);
    m_waiting.emplace(turn, std::move(ready));
    if (std::exchange(m_answering, true))
        return;
    for (;;) {
        auto next = m_waiting.find(m_next);
        if (next == m_waiting.end())
            break;
        auto entry = std::move(next->second);
        m_waiting.erase(next);
        ++m_next;
        lock.unlock();
        if (entry)
            entry->resolver.resolve(std::move(entry->answer));
        entry.reset();
        lock.lock();
    }
    m_answering = false;
}

namespace {

// A task that serves a call: what escapes it becomes the call's error answer, as it
// does for an inline command; an answered call keeps its answer.
void spawn_for_call(asio::any_io_executor executor, Resolver resolver, asio::awaitable<void> task)
{
    asio::co_spawn(std::move(executor), std::move(task), [resolver = std::move(resolver)](std::exception_ptr error) {
        if (error)
            resolver.resolve(exception_answer(error));
    });
}

asio::awaitable<void> run_task_body(TaskBody body, Invoke call)
{
    Resolver resolver = call.resolver;
    resolver.resolve(co_await body(call));
}

void run_inline_body(InlineBody body, Invoke& call)
{
    Resolver const resolver = call.resolver;
    try {
        resolver.resolve(body(call));
    } catch (...) {
        resolver.resolve(exception_answer(std::current_exception()));
    }
}

asio::awaitable<void> run_deferred(asio::awaitable<Answer> rest, std::unique_ptr<Invoke> call)
{
    Resolver resolver = call->resolver;
    resolver.resolve(co_await std::move(rest));
}

asio::awaitable<void> run_deferred_in_turn(asio::awaitable<Answer> rest, std::unique_ptr<Invoke> call, AnswerTurn turn)
{
    Answer answer;
    try {
        answer = co_await std::move(rest);
    } catch (...) {
        answer = exception_answer(std::current_exception());
    }
    std::move(turn).answer(call->resolver, std::move(answer));
}

void run_in_turn(InTurn in_turn, std::unique_ptr<Invoke> call)
{
    AnswerTurn turn(*in_turn.turns);
    if (auto* answer = std::get_if<Answer>(&in_turn.rest)) {
        std::move(turn).answer(call->resolver, std::move(*answer));
        return;
    }
    // The rest answers what escapes it in its turn itself, so the task needs no
    // answer of its own.
    auto executor = call->app->runtime().executor();
    spawn_detached(std::move(executor),
        run_deferred_in_turn(std::get<asio::awaitable<Answer>>(std::move(in_turn.rest)), std::move(call), std::move(turn)));
}

void run_deferring_body(DeferringBody body, Invoke& delivered)
{
    auto call = std::make_unique<Invoke>(std::move(delivered));
    Resolver resolver = call->resolver;
    try {
        auto outcome = body(*call);
        if (auto* answer = std::get_if<Answer>(&outcome)) {
            resolver.resolve(std::move(*answer));
            return;
        }
        if (auto* in_turn = std::get_if<InTurn>(&outcome)) {
            run_in_turn(std::move(*in_turn), std::move(call));
            return;
        }
        auto executor = call->app->runtime().executor();
        spawn_for_call(std::move(executor), std::move(resolver),
            run_deferred(std::get<asio::awaitable<Answer>>(std::move(outcome)), std::move(call)));
    } catch (...) {
        resolver.resolve(exception_answer(std::current_exception()));
    }
}

} // namespace

bool dispatch(std::span<CommandRow const> table, Invoke call)
{
    auto const row = std::ranges::find(table, std::string_view(call.command), &CommandRow::name);
    if (row == table.end())
        return false;
    if (auto const* body = std::get_if<InlineBody>(&row->body)) {
        run_inline_body(*body, call);
    } else if (auto const* deferring = std::get_if<DeferringBody>(&row->body)) {
        run_deferring_body(*deferring, call);
    } else {
        auto executor = call.app->runtime().executor();
        Resolver resolver = call.resolver;
        spawn_for_call(std::move(executor), std::move(resolver), run_task_body(std::get<TaskBody>(row->body), std::move(call)));
    }
    return true;
}

void dispatch(std::span<CommandRow const> table, Invoke call, InlineBody unmatched)
{
    if (std::ranges::find(table, std::string_view(call.command), &CommandRow::name) == table.end())
        run_inline_body(unmatched, call);
    else
        dispatch(table, std::move(call));
}

} // namespace framework
