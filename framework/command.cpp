#include "framework/command.hpp"

#include "framework/app.hpp"

namespace framework {

namespace {

asio::awaitable<void> run_task_body(TaskBody body, Invoke call)
{
    Resolver resolver = call.resolver;
    resolver.resolve(co_await body(call));
}

} // namespace

bool dispatch(std::span<CommandRow const> table, std::string_view command, Invoke call)
{
    for (auto const& row : table) {
        if (row.name != command)
            continue;
        if (auto const* body = std::get_if<InlineBody>(&row.body)) {
            Resolver resolver = call.resolver;
            try {
                resolver.resolve((*body)(call));
            } catch (...) {
                reject_with_exception(resolver, std::current_exception());
            }
        } else {
            Resolver resolver = call.resolver;
            auto executor = call.app->runtime().executor();
            spawn_for_call(std::move(executor), std::move(resolver), run_task_body(std::get<TaskBody>(row.body), std::move(call)));
        }
        return true;
    }
    return false;
}

} // namespace framework
