/*
 * Plays scripted answers to dialog requests in place of real windows. The scripting calls fill one
 * queue shared by save and open dialogs; a dialog that is shown is recorded, takes the front step,
 * and is then answered, parked with its sender in the held queue, or dropped unanswered. One mutex
 * guards the queues and the record. Answers are sent after it is released, so whatever a send sets
 * off may call back into the service.
 */
#include "framework/testing/scripted_dialog.hpp"

namespace framework::testing {

void ScriptedDialogService::script_save(SaveDialogAnswer answer)
{
    std::lock_guard lock(m_mutex);
    // Index 0 names the save alternative outright, so no conversion decides which kind of step
    // this becomes.
    m_steps.emplace_back(std::in_place_index<0>, std::move(answer));
}

void ScriptedDialogService::script_open(OpenDialogAnswer answer)
{
    std::lock_guard lock(m_mutex);
    m_steps.emplace_back(std::in_place_index<1>, std::move(answer));
}

void ScriptedDialogService::script_close()
{
    std::lock_guard lock(m_mutex);
    m_steps.emplace_back(Close {});
}

void ScriptedDialogService::script_hold()
{
    std::lock_guard lock(m_mutex);
    m_steps.emplace_back(Hold {});
}

bool ScriptedDialogService::wait_for_shown(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    // m_shown is never cleared, so the count runs over the life of the service: after one window,
    // waiting for the next means asking for 2.
    return m_changed.wait_for(lock, timeout, [&] { return m_shown.size() >= count; });
}

std::vector<ScriptedDialogService::Shown> ScriptedDialogService::shown() const
{
    std::lock_guard lock(m_mutex);
    return m_shown;
}

std::size_t ScriptedDialogService::held_count() const
{
    std::lock_guard lock(m_mutex);
    return m_held.size();
}

// Takes no lock itself: the caller must hold m_mutex, as both show functions do. The step is moved
// out before pop_front destroys its slot.
ScriptedDialogService::Step ScriptedDialogService::next_step()
{
    if (m_steps.empty())
        return Hold {};
    auto step = std::move(m_steps.front());
    m_steps.pop_front();
    return step;
}

// Records the request and applies its step under one lock, so a test woken by wait_for_shown
// already finds a held dialog in m_held. An open answer at the front of the script is used up here
// all the same.
void ScriptedDialogService::show_save_impl(std::shared_ptr<Window const> owner, SaveDialogRequest request, SaveDialogSender answer)
{
    std::optional<SaveDialogAnswer> now;
    {
        std::lock_guard lock(m_mutex);
        m_shown.push_back({ owner ? owner->label() : std::string(), std::move(request) });
        auto step = next_step();
        if (auto* scripted = std::get_if<SaveDialogAnswer>(&step))
            now = std::move(*scripted);
        else if (std::holds_alternative<Hold>(step))
            m_held.emplace_back(std::in_place_index<0>, std::move(answer));
        // Close, or a step scripted for the other kind of window: no answer.
        m_changed.notify_all();
    }
    if (now)
        (void)std::move(answer).send(std::move(*now));
}

// Takes the same path as a save dialog, from the same script; here it is a scripted save answer
// that is used up without effect.
void ScriptedDialogService::show_open_impl(std::shared_ptr<Window const> owner, OpenDialogRequest request, OpenDialogSender answer)
{
    std::optional<OpenDialogAnswer> now;
    {
        std::lock_guard lock(m_mutex);
        m_shown.push_back({ owner ? owner->label() : std::string(), std::move(request) });
        auto step = next_step();
        if (auto* scripted = std::get_if<OpenDialogAnswer>(&step))
            now = std::move(*scripted);
        else if (std::holds_alternative<Hold>(step))
            m_held.emplace_back(std::in_place_index<1>, std::move(answer));
        m_changed.notify_all();
    }
    if (now)
        (void)std::move(answer).send(std::move(*now));
}

// Looks only at the front of the held queue: with an open dialog held first it answers false and
// leaves the queue alone, even if a save dialog waits behind.
bool ScriptedDialogService::answer_held_save(SaveDialogAnswer answer)
{
    std::optional<SaveDialogSender> sender;
    {
        std::lock_guard lock(m_mutex);
        if (m_held.empty() || m_held.front().index() != 0)
            return false;
        sender.emplace(std::move(std::get<0>(m_held.front())));
        m_held.pop_front();
    }
    // The dialog has already left the queue, so a send that reaches nobody still uses it up and
    // the next call goes to the one behind.
    return std::move(*sender).send(std::move(answer)).has_value();
}

bool ScriptedDialogService::answer_held_open(OpenDialogAnswer answer)
{
    std::optional<OpenDialogSender> sender;
    {
        std::lock_guard lock(m_mutex);
        if (m_held.empty() || m_held.front().index() != 1)
            return false;
        sender.emplace(std::move(std::get<1>(m_held.front())));
        m_held.pop_front();
    }
    return std::move(*sender).send(std::move(answer)).has_value();
}

bool ScriptedDialogService::close_held()
{
    // Declared outside the locked block so that the sender is destroyed after m_mutex is released.
    std::optional<Held> held;
    {
        std::lock_guard lock(m_mutex);
        if (m_held.empty())
            return false;
        held.emplace(std::move(m_held.front()));
        m_held.pop_front();
    }
    return true; // the sender closes the channel as `held` goes
}

} // namespace framework::testing
