#include "vault/vault.hpp"

#include "framework/command_args.hpp"
#include "vault/record.hpp"
#include "vault/wincred_backend.hpp"

#include <asio/awaitable.hpp>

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

void reject(framework::Invoke& call, VaultErrorCode code) { call.resolver.reject(to_json(VaultError { code })); }

void answer_status(framework::Invoke& call, VaultStateText state, std::string_view backend)
{
    call.resolver.resolve_json(to_json(StatusResponse { state, backend }));
}

// The calling window and the plugin's state, which the framework supplies; a
// failure there is answered with the framework's own text.
VaultState* take_state(framework::Invoke& call, std::string& window_label)
{
    framework::CommandArgs args(call);
    auto window = args.window();
    if (!window) {
        call.resolver.reject_message(window.error());
        return nullptr;
    }
    auto state = args.state<VaultState>("state");
    if (!state) {
        call.resolver.reject_message(state.error());
        return nullptr;
    }
    window_label = window->get().label();
    return *state;
}

bool is_main_window(std::string const& label) { return label == "main"; }

bool takes_no_args(framework::Invoke const& call)
{
    auto const* json = std::get_if<framework::JsonPayload>(&call.payload);
    return json && read_no_args(json->text).has_value();
}

// What status, get and delete do first, in this order: the state, the calling
// window, no arguments, the lock. A refusal is answered here and gives none.
std::optional<framework::PoisonableMutex<VaultSlots>::Guard> open_no_args_command(framework::Invoke& call)
{
    std::string label;
    auto* state = take_state(call, label);
    if (!state)
        return std::nullopt;
    if (!is_main_window(label) || !takes_no_args(call)) {
        reject(call, VaultErrorCode::denied);
        return std::nullopt;
    }
    auto slots = state->slots().lock();
    if (!slots) {
        reject(call, VaultErrorCode::write_failed);
        return std::nullopt;
    }
    return std::move(*slots);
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
    // The answer leaves for the page; only our own buffer is cleared.
    return std::string(text.view());
}

// A task that lets an exception escape would end the process; a command that
// throws instead leaves its call unanswered, which the framework fails with its own
// error, and a guard it held on the way out has poisoned the vault's mutex.
asio::awaitable<void> run_task(void (*command)(framework::Invoke&), framework::Invoke call)
{
    try {
        command(call);
    } catch (...) {
    }
    co_return;
}

struct CommandEntry {
    std::string_view name;
    void (*run)(framework::Invoke&);
};

constexpr std::array<CommandEntry, 4> commands { {
    { "vault_status", &vault_status },
    { "vault_get", &vault_get },
    { "vault_put", &vault_put },
    { "vault_delete", &vault_delete },
} };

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

void vault_status(framework::Invoke& call)
{
    auto slots = open_no_args_command(call);
    if (!slots)
        return;
    if (!(*slots)->config || !(*slots)->backend)
        return answer_status(call, VaultStateText::unsupported, backend_names[no_backend]);

    auto& backend = *(*slots)->backend;
    auto const& config = *(*slots)->config;
    auto const name = backend_name(backend.kind());
    auto read = backend.read(config);
    if (read) {
        // Present bytes are not looked at: they are cleared and released here.
        return answer_status(call, *read ? VaultStateText::present : VaultStateText::absent, name);
    }
    switch (read.error()) {
    case VaultBackendError::locked:
        return answer_status(call, VaultStateText::locked, name);
    case VaultBackendError::corrupt:
        (void)backend.remove(config);
        return reject(call, VaultErrorCode::corrupt);
    case VaultBackendError::denied:
    case VaultBackendError::failed:
        break;
    }
    reject(call, VaultErrorCode::denied);
}

void vault_get(framework::Invoke& call)
{
    auto slots = open_no_args_command(call);
    if (!slots)
        return;
    if (!(*slots)->config || !(*slots)->backend)
        return reject(call, VaultErrorCode::unsupported);

    auto& backend = *(*slots)->backend;
    auto const& config = *(*slots)->config;
    auto read = backend.read(config);
    if (!read) {
        switch (read.error()) {
        case VaultBackendError::locked:
            return reject(call, VaultErrorCode::locked);
        case VaultBackendError::corrupt:
            (void)backend.remove(config);
            return reject(call, VaultErrorCode::corrupt);
        case VaultBackendError::denied:
        case VaultBackendError::failed:
            break;
        }
        return reject(call, VaultErrorCode::denied);
    }
    if (!*read)
        return reject(call, VaultErrorCode::absent);

    SecretBytes const bytes = std::move(**read);
    auto record = read_record(bytes.bytes());
    if (!record || record->v != 1 || !passes_text_rule(record->user_id) || !passes_text_rule(record->school_id)) {
        (void)backend.remove(config);
        return reject(call, VaultErrorCode::corrupt);
    }
    call.resolver.resolve_json(get_response(*record));
}

void vault_put(framework::Invoke& call)
{
    std::string label;
    auto* state = take_state(call, label);
    if (!state) {
        wipe_payload(call);
        return;
    }
    if (!is_main_window(label)) {
        wipe_payload(call);
        return reject(call, VaultErrorCode::denied);
    }

    std::expected<PutArgs, std::string> args = std::unexpected(std::string("raw bytes"));
    if (auto const* json = std::get_if<framework::JsonPayload>(&call.payload))
        args = read_put_args(json->text);
    wipe_payload(call);
    if (!args)
        return reject(call, VaultErrorCode::write_failed);

    std::uint64_t const saved_at = milliseconds_since_epoch();

    auto slots = state->slots().lock();
    if (!slots)
        return reject(call, VaultErrorCode::write_failed);
    if (!(*slots)->config || !(*slots)->backend)
        return reject(call, VaultErrorCode::unsupported);
    if (!passes_text_rule(args->user_id) || !passes_text_rule(args->school_id))
        return reject(call, VaultErrorCode::write_failed);

    SecretText const text = write_record(args->token.view(), args->user_id, args->school_id, saved_at);
    if (text.size() > max_record_bytes)
        return reject(call, VaultErrorCode::write_failed);

    auto const* data = reinterpret_cast<std::uint8_t const*>(text.view().data());
    auto written = (*slots)->backend->write(*(*slots)->config, std::span(data, text.size()));
    if (written)
        return call.resolver.resolve_json(to_json(PutResponse {}));
    reject(call, written.error() == VaultBackendError::locked ? VaultErrorCode::locked : VaultErrorCode::write_failed);
}

void vault_delete(framework::Invoke& call)
{
    auto slots = open_no_args_command(call);
    if (!slots)
        return;
    if (!(*slots)->config || !(*slots)->backend)
        return reject(call, VaultErrorCode::unsupported);

    auto removed = (*slots)->backend->remove(*(*slots)->config);
    if (removed)
        return call.resolver.resolve_json(to_json(DeleteResponse { *removed }));
    reject(call, removed.error() == VaultBackendError::locked ? VaultErrorCode::locked : VaultErrorCode::write_failed);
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

bool vault_command_filter(framework::Invoke call)
{
    for (auto const& entry : commands) {
        if (entry.name != call.command)
            continue;
        auto& runtime = call.app->runtime();
        runtime.spawn(run_task(entry.run, std::move(call)));
        return true;
    }
    reject(call, VaultErrorCode::unsupported);
    return true;
}

framework::Plugin vault_plugin(StoreFactory store_factory)
{
    framework::Plugin plugin;
    plugin.name = "vault";
    plugin.setup = [factory = std::move(store_factory)](framework::App& app) { return vault_plugin_setup(app, factory); };
    plugin.handler = &vault_command_filter;
    return plugin;
}

} // namespace vault
