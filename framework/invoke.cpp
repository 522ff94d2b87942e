/*
 * Passes a call's first answer to its sink and drops the rest. Copies of a Resolver share one
 * State, whose destructor sends the fallback error.
 */
#include "framework/invoke.hpp"

#include <nlohmann/json.hpp>

#include <atomic>

namespace framework {

struct Resolver::State {
    explicit State(Sink s)
        : sink(std::move(s))
    {
    }
    ~State()
    {
        // Runs on whichever thread drops the last copy, and the sink must not throw here, since
        // destructors are noexcept.
        if (!answered.exchange(true))
            sink(ended_without_answer());
    }
    Sink sink;
    std::atomic<bool> answered { false };
};

Resolver::Resolver(Sink sink)
    : m_state(std::make_shared<State>(std::move(sink)))
{
}

void Resolver::resolve(Answer answer) const
{
    // exchange returns the old value, so of two threads answering together just one sees false.
    if (!m_state->answered.exchange(true))
        m_state->sink(std::move(answer));
}

Answer ended_without_answer() { return ErrorAnswer { json_string("the command ended without an answer") }; }

void Resolver::reject_message(std::string_view message) const { reject(json_string(message)); }

Answer exception_answer(std::exception_ptr error)
{
    try {
        // Rethrowing gives access to the exception's type; error must not be null.
        std::rethrow_exception(error);
    } catch (std::exception const& escaped) {
        return ErrorAnswer { json_string(escaped.what()) };
    } catch (...) {
        return ErrorAnswer { json_string("the command failed") };
    }
}

bool Resolver::answered() const { return m_state->answered.load(); }

std::string json_string(std::string_view text)
{
    // Invalid UTF-8 becomes U+FFFD instead of making dump throw.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace framework
