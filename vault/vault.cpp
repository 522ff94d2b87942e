#include "vault/vault.hpp"

#include "framework/command.hpp"
#include "framework/command_args.hpp"
#include "framework/window.hpp"
#include "framework/oneshot.hpp"
#include "framework/watch.hpp"
#include "vault/record.hpp"
#include "vault/wincred_backend.hpp"

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include <chrono>
#include <charconv>
#include <utility>

namespace vault {

namespace {

constexpr std::array<std::string_view, 6> backend_names {
    "keychain", "wincred", "android-keystore", "secret-service", "encrypted-file", "none"
};
constexpr std::size_t no_backend = 5;

std::string_view backend_name(std::uint8_t kind) { return backend_names[kind < no_backend ? kind : no_backend]; }

framework::Answer refusal(VaultErrorCode code) { return framework::error_answer(to_json(VaultError { code })); }

framework::Answer status_answer(VaultStateText state, std::string_view backend)
{
    return framework::json_answer(to_json(StatusResponse { state, backend }));
}

// The calling window and the plugin's state, which the framework supplies, then the
// main-window guard. A failure of the first two is answered with the framework's
// own text, a window other than the main one is denied.
std::expected<VaultState*, framework::Answer> take_state(framework::Invoke& call)
{
    framework::CommandArgs args(call);
    auto window = args.window();
    if (!window)
        return std::unexpected(framework::error_message(window.error()));
    auto state = args.state<VaultState>("state");
    if (!state)
        return std::unexpected(framework::error_message(state.error()));
    if (!window->get().is_main())
        return std::unexpected(refusal(VaultErrorCode::denied));
    return *state;
}

bool takes_no_args(framework::Invoke const& call)
{
    auto const* json = std::get_if<framework::JsonPayload>(&call.payload);
    return json && read_no_args(json->text).has_value();
}

// What status, get and delete check first, in this order: the state, the calling
// window, no arguments. A refusal comes back as the call's answer.
std::expected<VaultState*, framework::Answer> open_no_args_command(framework::Invoke& call)
{
    auto state = take_state(call);
    if (state && !takes_no_args(call))
        return std::unexpected(refusal(VaultErrorCode::denied));
    return state;
}

// The body can hold a token: clear it once it has been read.
void wipe_payload(framework::Invoke& call)
{
    if (auto* json = std::get_if<framework::JsonPayload>(&call.payload))
        wipe(json->text);
    else if (auto* bytes = std::get_if<framework::BytesPayload>(&call.payload))
        wipe(bytes->bytes);
}

std::uint64_t milliseconds_since_epoch()
{
    auto const since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0)
        return 0;
    auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    auto const nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
    return static_cast<std::uint64_t>(seconds.count()) * 1000 + static_cast<std::uint64_t>(nanoseconds.count()) / 1'000'000;
}

// GetResponse: the stored values but "v".
std::string get_response(Record const& record)
{
    SecretText text;
    text.reserve(record.token.size() + 6 * (record.user_id.size() + record.school_id.size()) + 128);
    text.append(R"({"token":")");
    text.append(record.token.view());
    text.append(R"(","user_id":")");
    append_json_escaped(text, record.user_id);
    text.append(R"(","school_id":")");
    append_json_escaped(text, record.school_id);
    text.append(R"(","saved_at":)");
    char digits[24];
    auto const end = std::to_chars(digits, digits + sizeof digits, record.saved_at).ptr;
    text.append(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    text.push_back('}');
    // The answer text is cleared once the response has copied it.
    return std::string(text.view());
}

} // namespace

std::optional<std::string_view> role_for(std::string_view identifier)
{
    for (auto const& row : role_table)
        if (row.identifier == identifier)
            return row.role;
    return std::nullopt;
}

std::string to_json(VaultError const& error)
{
    static constexpr std::array<std::string_view, 6> names {
        "absent", "locked", "denied", "corrupt", "write_failed", "unsupported"
    };
    return R"({"code":")" + std::string(names[static_cast<std::size_t>(error.code)]) + R"("})";
}

std::string to_json(StatusResponse const& response)
{
    static constexpr std::array<std::string_view, 4> states { "present", "absent", "locked", "unsupported" };
    return R"({"state":")" + std::string(states[static_cast<std::size_t>(response.state)]) + R"(","backend":")"
        + std::string(response.backend) + R"("})";
}

std::string to_json(PutResponse const&) { return R"({"ok":true})"; }

std::string to_json(DeleteResponse const& response)
{
    return response.existed ? R"({"ok":true,"existed":true})" : R"({"ok":true,"existed":false})";
}

namespace {

// The answer of a store that was found unavailable.
Decision store_unavailable(framework::Answer answer) { return { std::move(answer), true }; }

Decision status_locked(VaultSlots& slots)
{
    if (!slots.config || !slots.backend)
        return { status_answer(VaultStateText::unsupported, backend_names[no_backend]) };

    auto& backend = *slots.backend;
    auto const& config = *slots.config;
    auto const name = backend_name(backend.kind());
    auto read = backend.read(config);
    if (read) {
        // Present bytes are not looked at: they are cleared and released here.
        return { status_answer(*read ? VaultStateText::present : VaultStateText::absent, name) };
    }
    switch (read.error()) {
    case VaultBackendError::locked:
        return store_unavailable(status_answer(VaultStateText::locked, name));
    case VaultBackendError::corrupt:
        (void)backend.remove(config);
        return { refusal(VaultErrorCode::corrupt) };
    case VaultBackendError::denied:
    case VaultBackendError::failed:
        break;
    }
    return { refusal(VaultErrorCode::denied) };
}

Decision get_locked(VaultSlots& slots)
{
    if (!slots.config || !slots.backend)
        return { refusal(VaultErrorCode::unsupported) };

    auto& backend = *slots.backend;
    auto const& config = *slots.config;
    auto read = backend.read(config);
    if (!read) {
        switch (read.error()) {
        case VaultBackendError::locked:
            return store_unavailable(refusal(VaultErrorCode::locked));
        case VaultBackendError::corrupt:
            (void)backend.remove(config);
            return { refusal(VaultErrorCode::corrupt) };
        case VaultBackendError::denied:
        case VaultBackendError::failed:
            break;
        }
        return { refusal(VaultErrorCode::denied) };
    }
    if (!*read)
        return { refusal(VaultErrorCode::absent) };

    SecretBytes const bytes = std::move(**read);
    auto record = read_record(bytes.bytes());
    if (!record || record->v != 1 || !passes_text_rule(record->user_id) || !passes_text_rule(record->school_id)) {
        (void)backend.remove(config);
        return { refusal(VaultErrorCode::corrupt) };
    }
    return { framework::json_answer(get_response(*record)) };
}

// A write or a delete that failed: "locked" for a store that is unavailable.
Decision change_failed(VaultBackendError error)
{
    if (error == VaultBackendError::locked)
        return store_unavailable(refusal(VaultErrorCode::locked));
    return { refusal(VaultErrorCode::write_failed) };
}

Decision delete_locked(VaultSlots& slots)
{
    if (!slots.config || !slots.backend)
        return { refusal(VaultErrorCode::unsupported) };

    auto removed = slots.backend->remove(*slots.config);
    if (removed)
        return { framework::json_answer(to_json(DeleteResponse { *removed })) };
    return change_failed(removed.error());
}

// The record a put writes, checked before the put waits for the store: its ids,
// then its size, each answered "write_failed", as the mutex's poisoning is. So a
// put that could never be written answers at once, never queued behind a store
// that hangs. A vault without a store has none to write: its section answers
// "unsupported", whatever the ids.
std::expected<std::optional<SecretText>, framework::Answer> put_record(
    VaultState const& state, PutArgs const& args, std::uint64_t saved_at)
{
    if (!state.has_store())
        return std::nullopt;
    if (!passes_text_rule(args.user_id) || !passes_text_rule(args.school_id))
        return std::unexpected(refusal(VaultErrorCode::write_failed));
    SecretText text = write_record(args.token.view(), args.user_id, args.school_id, saved_at);
    if (text.size() > max_record_bytes)
        return std::unexpected(refusal(VaultErrorCode::write_failed));
    return std::optional(std::move(text));
}

Decision put_locked(VaultSlots& slots, std::optional<SecretText> const& text)
{
    if (!slots.config || !slots.backend || !text)
        return { refusal(VaultErrorCode::unsupported) };

    auto const* data = reinterpret_cast<std::uint8_t const*>(text->view().data());
    auto written = slots.backend->write(*slots.config, std::span(data, text->size()));
    if (written)
        return { framework::json_answer(to_json(PutResponse {})) };
    return change_failed(written.error());
}

// Rings `event` on every move of a clock moved by hand, for as long as it lives.
class ClockMoves {
public:
    ClockMoves(platform::MonotonicClock const& clock, std::shared_ptr<framework::WakeEvent> const& event)
        : m_clock(clock)
        , m_id(clock.add_move_listener([event] { event->notify(); }))
    {
    }
    ClockMoves(ClockMoves const&) = delete;
    ClockMoves& operator=(ClockMoves const&) = delete;
    ~ClockMoves() { m_clock.remove_move_listener(m_id); }

private:
    platform::MonotonicClock const& m_clock;
    std::uint64_t m_id;
};

} // namespace

VaultState::VaultState(std::shared_ptr<platform::MonotonicClock const> clock)
    : m_slots(std::make_shared<framework::PoisonableMutex<VaultSlots>>())
    , m_clock(std::move(clock))
    , m_backend_name(backend_names[no_backend])
{
}

VaultState::VaultState(VaultConfig config, std::unique_ptr<VaultBackend> backend,
    std::shared_ptr<platform::MonotonicClock const> clock)
    : m_clock(std::move(clock))
    , m_backend_name(backend ? vault::backend_name(backend->kind()) : backend_names[no_backend])
    , m_has_store(backend != nullptr)
{
    m_slots = std::make_shared<framework::PoisonableMutex<VaultSlots>>(VaultSlots { std::move(config), std::move(backend) });
}

asio::awaitable<framework::Answer> VaultState::run_locked(LockedSection&& section, framework::Answer locked)
{
    auto const deadline = m_clock->now().plus(call_bound);
    auto [sender, receiver] = framework::oneshot::channel<SectionOutcome>();
    // The job owns the slots and the sending side: the state and this task may be
    // gone by the time a hanging store call returns.
    auto const job = m_store_thread.post(
        [slots = m_slots, section = std::move(section), locked, sender = std::move(sender)](StoreThread::Turn turn) mutable {
            SectionOutcome outcome = refusal(VaultErrorCode::write_failed);
            bool store_was_locked = false;
            if (turn == StoreThread::Turn::refuse) {
                outcome = std::move(locked);
            } else {
                try {
                    auto guard = slots->lock();
                    if (guard) {
                        auto decision = section(**guard);
                        store_was_locked = decision.store_locked;
                        outcome = std::move(decision.answer);
                    }
                } catch (...) {
                    // The guard poisoned the mutex on its way out; what escaped goes
                    // back to the call's task, whose spawn answers it.
                    outcome = std::unexpected(std::current_exception());
                }
            }
            (void)std::move(sender).send(std::move(outcome));
            return store_was_locked;
        });

    // The outcome, or the deadline while the job is still queued.
    auto event = std::make_shared<framework::WakeEvent>(co_await asio::this_coro::executor);
    auto const subscription = receiver.subscribe([event] { event->notify(); });
    ClockMoves const moves(*m_clock, event);
    bool queued = true;
    for (;;) {
        auto received = receiver.try_receive();
        if (received.index() == 0) {
            auto& outcome = std::get<0>(received);
            if (!outcome)
                std::rethrow_exception(outcome.error());
            co_return std::move(*outcome);
        }
        // Closed without an outcome: the store thread was dropped with the vault
        // before it ran the job.
        if (received.index() == 2)
            co_return framework::ended_without_answer();
        if (queued && m_clock->now() >= deadline) {
            if (m_store_thread.withdraw(job))
                co_return std::move(locked);
            // Started in time: its store calls are bounded by the store's own timeout.
            queued = false;
        }
        co_await event->wait_until(queued ? m_clock->steady_time_of(deadline) : std::chrono::steady_clock::time_point::max());
    }
}

namespace {

// Status, get and delete: their checks, then their section under the mutex. The
// section is a named object: GCC 12 mishandles non-trivial temporaries that live
// across a co_await.
asio::awaitable<framework::Answer> run_no_args_command(
    framework::Invoke& call, Decision (*decide)(VaultSlots&), framework::Answer (*locked)(VaultState const&))
{
    auto state = open_no_args_command(call);
    if (!state)
        co_return std::move(state.error());
    LockedSection section(decide);
    framework::Answer locked_answer = locked(**state);
    co_return co_await (*state)->run_locked(std::move(section), std::move(locked_answer));
}

// What a command answers when the store is unavailable.
framework::Answer locked_status(VaultState const& state) { return status_answer(VaultStateText::locked, state.backend_name()); }
framework::Answer locked_refusal(VaultState const&) { return refusal(VaultErrorCode::locked); }

// Each command runs as a task: its store calls wait on the store thread.
constexpr std::array<framework::CommandRow, 4> commands { {
    { "vault_status", &vault_status },
    { "vault_get", &vault_get },
    { "vault_put", &vault_put },
    { "vault_delete", &vault_delete },
} };

} // namespace

asio::awaitable<framework::Answer> vault_status(framework::Invoke& call)
{
    co_return co_await run_no_args_command(call, &status_locked, &locked_status);
}

asio::awaitable<framework::Answer> vault_get(framework::Invoke& call)
{
    co_return co_await run_no_args_command(call, &get_locked, &locked_refusal);
}

asio::awaitable<framework::Answer> vault_put(framework::Invoke& call)
{
    auto state = take_state(call);
    if (!state) {
        wipe_payload(call);
        co_return std::move(state.error());
    }

    std::expected<PutArgs, std::string> args = std::unexpected(std::string("raw bytes"));
    if (auto const* json = std::get_if<framework::JsonPayload>(&call.payload))
        args = read_put_args(json->text);
    wipe_payload(call);
    if (!args)
        co_return refusal(VaultErrorCode::write_failed);

    std::uint64_t const saved_at = milliseconds_since_epoch();
    auto record = put_record(**state, *args, saved_at);
    if (!record)
        co_return std::move(record.error());
    LockedSection section([text = std::move(*record)](VaultSlots& slots) { return put_locked(slots, text); });
    framework::Answer locked = locked_refusal(**state);
    co_return co_await (*state)->run_locked(std::move(section), std::move(locked));
}

asio::awaitable<framework::Answer> vault_delete(framework::Invoke& call)
{
    co_return co_await run_no_args_command(call, &delete_locked, &locked_refusal);
}

std::expected<void, std::string> vault_plugin_setup(framework::App& app, StoreFactory const& store_factory)
{
    if (app.state<VaultState>())
        return {};
    std::string const& identifier = app.context().config.identifier;
    if (auto role = role_for(identifier)) {
        VaultConfig config { identifier, "prod", *role };
        app.try_manage<VaultState>(std::move(config), std::make_unique<WincredBackend>(store_factory()));
    } else {
        app.try_manage<VaultState>();
    }
    return {};
}

framework::Plugin vault_plugin(StoreFactory store_factory)
{
    framework::Plugin plugin;
    plugin.name = "vault";
    plugin.setup = [factory = std::move(store_factory)](framework::App& app) { return vault_plugin_setup(app, factory); };
    plugin.handler = &framework::dispatch_table<commands>;
    return plugin;
}

} // namespace vault
