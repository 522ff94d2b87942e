#pragma once

// A dialog service for tests. Each window that opens takes the next scripted step:
// answer at once, close without an answer, or stay open (held) until the test
// answers it late, possibly after its operation is gone. With nothing scripted, a
// window stays open.

#include "framework/dialog.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace framework::testing {

class ScriptedDialogService final : public DialogService {
public:
    struct Shown {
        std::string owner_label; // empty when there was no owner
        std::variant<SaveDialogRequest, OpenDialogRequest> request;
    };

    void script_save(SaveDialogAnswer answer);
    void script_open(OpenDialogAnswer answer);
    void script_close();
    void script_hold();

    // Waits until `count` windows have been shown in all; false after `timeout`.
    bool wait_for_shown(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    std::vector<Shown> shown() const;

    // Answers the oldest held window. True when the answer reached a waiting
    // receiver; false when nobody waits any more (or nothing is held).
    bool answer_held_save(SaveDialogAnswer answer);
    bool answer_held_open(OpenDialogAnswer answer);
    // Closes the oldest held window without an answer; false when nothing is held.
    bool close_held();
    std::size_t held_count() const;

protected:
    void show_save_impl(std::shared_ptr<Window const> owner, SaveDialogRequest request, SaveDialogSender answer) override;
    void show_open_impl(std::shared_ptr<Window const> owner, OpenDialogRequest request, OpenDialogSender answer) override;

private:
    struct Close {};
    struct Hold {};
    using Step = std::variant<SaveDialogAnswer, OpenDialogAnswer, Close, Hold>;
    using Held = std::variant<SaveDialogSender, OpenDialogSender>;

    Step next_step();

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::deque<Step> m_steps;
    std::vector<Shown> m_shown;
    std::deque<Held> m_held;
};

} // namespace framework::testing
