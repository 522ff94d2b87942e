#include "framework/command.hpp"

#include "framework/app.hpp"

#include <asio/co_spawn.hpp>

#include <algorithm>

namespace framework {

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

asio::awaitable<void> run_deferred(asio::awaitable<Answer> rest, Invoke call)
{
    Resolver resolver = call.resolver;
    resolver.resolve(co_await std::move(rest));
}

void run_deferring_body(DeferringBody body, Invoke& call)
{
    Resolver resolver = call.resolver;
    try {
        auto outcome = body(call);
        if (auto* answer = std::get_if<Answer>(&outcome)) {
            resolver.resolve(std::move(*answer));
            return;
        }
        auto executor = call.app->runtime().executor();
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
