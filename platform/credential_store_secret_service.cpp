#include "platform/credential_store.hpp"

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace platform {

namespace {

// Owners of the GLib values this file handles, so that every early return frees them.
struct ErrorSlot {
    GError* error = nullptr;
    ErrorSlot() = default;
    ErrorSlot(ErrorSlot const&) = delete;
    ErrorSlot& operator=(ErrorSlot const&) = delete;
    ~ErrorSlot()
    {
        if (error)
            g_error_free(error);
    }
    GError** out() { return &error; }
};

template <class T>
class ObjectRef {
public:
    explicit ObjectRef(T* object = nullptr)
        : m_object(object)
    {
    }
    ObjectRef(ObjectRef&& other) noexcept
        : m_object(std::exchange(other.m_object, nullptr))
    {
    }
    ObjectRef& operator=(ObjectRef&&) = delete;
    ~ObjectRef()
    {
        if (m_object)
            g_object_unref(m_object);
    }
    T* get() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }

private:
    T* m_object;
};

// A list of items as the search calls answer it: the list and a reference per item.
struct ItemList {
    GList* items = nullptr;
    ItemList() = default;
    ItemList(ItemList&& other) noexcept
        : items(std::exchange(other.items, nullptr))
    {
    }
    ItemList& operator=(ItemList&&) = delete;
    ~ItemList() { g_list_free_full(items, g_object_unref); }
};

struct Attributes {
    GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free);
    Attributes() = default;
    Attributes(Attributes const&) = delete;
    Attributes& operator=(Attributes const&) = delete;
    ~Attributes() { g_hash_table_unref(table); }
    void set(char const* key, std::string const& value) { g_hash_table_insert(table, const_cast<char*>(key), g_strdup(value.c_str())); }
};

struct SecretValueRef {
    SecretValue* value = nullptr;
    SecretValueRef(SecretValue* v)
        : value(v)
    {
    }
    SecretValueRef(SecretValueRef const&) = delete;
    SecretValueRef& operator=(SecretValueRef const&) = delete;
    ~SecretValueRef()
    {
        if (value)
            secret_value_unref(value);
    }
};

constexpr char const* target_attribute = "target";
constexpr char const* user_attribute = "user";

std::expected<std::string, CredentialError> to_utf8(std::u16string_view text)
{
    ErrorSlot error;
    glong written = 0;
    gchar* converted = g_utf16_to_utf8(reinterpret_cast<gunichar2 const*>(text.data()), static_cast<glong>(text.size()),
        nullptr, &written, error.out());
    if (!converted)
        return std::unexpected(CredentialError::invalid_parameter);
    std::string result(converted, static_cast<std::size_t>(written));
    g_free(converted);
    return result;
}

std::u16string to_utf16(char const* text)
{
    if (!text)
        return {};
    glong written = 0;
    gunichar2* converted = g_utf8_to_utf16(text, -1, nullptr, &written, nullptr);
    if (!converted)
        return {};
    std::u16string result(reinterpret_cast<char16_t const*>(converted), static_cast<std::size_t>(written));
    g_free(converted);
    return result;
}

// Errors of a keyring that answered. A prompt the user dismissed is a refusal; a
// collection that stayed locked, a bus or daemon that went away, or one that did not
// answer in time means there is no usable keyring for this session.
CredentialError code_of(GError const* error)
{
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)
        || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT)
        || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT)
        || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY))
        return CredentialError::no_such_logon_session;
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED)
        || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)
        || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED))
        return CredentialError::access_denied;
    if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED))
        return CredentialError::no_such_logon_session;
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FORK_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_FILE_INVALID:
        case G_DBUS_ERROR_SPAWN_NO_MEMORY:
        case G_DBUS_ERROR_UNKNOWN_METHOD:
        case G_DBUS_ERROR_UNKNOWN_OBJECT:
            return CredentialError::no_such_logon_session;
        default:
            return CredentialError::internal_error;
        }
    }
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED))
        return CredentialError::no_such_logon_session;
    return CredentialError::internal_error;
}

// Bounds one call to the keyring: the cancellable handed to it is cancelled when the
// time is up, and a call cancelled that way counts as a keyring that did not answer.
class CallDeadline {
public:
    explicit CallDeadline(std::chrono::milliseconds timeout)
        : m_cancellable(g_cancellable_new())
        , m_timer([this, timeout] {
            std::unique_lock lock(m_mutex);
            if (!m_wake.wait_for(lock, timeout, [this] { return m_done; })) {
                m_expired = true;
                g_cancellable_cancel(m_cancellable.get());
            }
        })
    {
    }
    CallDeadline(CallDeadline const&) = delete;
    CallDeadline& operator=(CallDeadline const&) = delete;
    ~CallDeadline()
    {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_wake.notify_one();
        m_timer.join();
    }

    GCancellable* cancellable() const { return m_cancellable.get(); }

    CredentialError code_of(GError const* error) const
    {
        std::lock_guard lock(m_mutex);
        if (m_expired && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
            return CredentialError::no_such_logon_session;
        return platform::code_of(error);
    }

private:
    ObjectRef<GCancellable> m_cancellable;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_done = false;
    bool m_expired = false;
    std::thread m_timer;
};

bool has_graphical_session()
{
    auto const set = [](char const* name) {
        char const* value = std::getenv(name);
        return value && *value;
    };
    return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

class SecretServiceCredentialStore final : public CredentialStore {
public:
    SecretServiceCredentialStore(std::string schema_name, std::chrono::milliseconds call_timeout)
        : m_schema_name(std::move(schema_name))
        , m_call_timeout(call_timeout)
    {
        std::memset(&m_schema, 0, sizeof m_schema);
        m_schema.name = m_schema_name.c_str();
        m_schema.flags = SECRET_SCHEMA_NONE;
        m_schema.attributes[0] = { target_attribute, SECRET_SCHEMA_ATTRIBUTE_STRING };
        m_schema.attributes[1] = { user_attribute, SECRET_SCHEMA_ATTRIBUTE_STRING };
    }

private:
    struct Session {
        ObjectRef<SecretService> service;
        ObjectRef<SecretCollection> collection;
    };

    // The service and its default collection, unlocked. Every call connects afresh
    // through libsecret's shared service object, so a keyring that starts later is found.
    std::expected<Session, CredentialError> open() const
    {
        ErrorSlot error;
        std::optional<CallDeadline> deadline(std::in_place, m_call_timeout);
        ObjectRef<SecretService> service(
            secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline->cancellable(), error.out()));
        if (!service)
            return std::unexpected(CredentialError::no_such_logon_session);
        // Calls libsecret makes on the service without a cancellable of ours.
        g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(service.get()), static_cast<gint>(m_call_timeout.count()));

        deadline.emplace(m_call_timeout);
        ObjectRef<SecretCollection> collection(secret_collection_for_alias_sync(
            service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline->cancellable(), error.out()));
        if (error.error)
            return std::unexpected(deadline->code_of(error.error));
        deadline.reset();
        if (!collection)
            return std::unexpected(CredentialError::no_such_logon_session);

        if (secret_collection_get_locked(collection.get())) {
            // Without a graphical session no unlock prompt can be shown, and the
            // daemon would report it as dismissed: the keyring cannot be unlocked.
            if (!has_graphical_session())
                return std::unexpected(CredentialError::no_such_logon_session);
            // The prompt waits as long as the user takes: no deadline of ours.
            GList one { collection.get(), nullptr, nullptr };
            ItemList unlocked;
            secret_service_unlock_sync(service.get(), &one, nullptr, &unlocked.items, error.out());
            if (error.error)
                return std::unexpected(code_of(error.error));
            // No error and nothing unlocked: the prompt was dismissed.
            if (!unlocked.items)
                return std::unexpected(CredentialError::access_denied);
            if (secret_collection_get_locked(collection.get()))
                return std::unexpected(CredentialError::no_such_logon_session);
        }
        return Session { std::move(service), std::move(collection) };
    }

    std::expected<ItemList, CredentialError> find(Session const& session, std::string const& target, SecretSearchFlags flags) const
    {
        Attributes attributes;
        attributes.set(target_attribute, target);
        ErrorSlot error;
        ItemList found;
        CallDeadline deadline(m_call_timeout);
        found.items = secret_collection_search_sync(session.collection.get(), &m_schema, attributes.table,
            static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_ALL), deadline.cancellable(), error.out());
        if (error.error)
            return std::unexpected(deadline.code_of(error.error));
        return found;
    }

    // The items stored under a target name; not found when there is none.
    std::expected<ItemList, CredentialError> find_stored(std::u16string_view target_name, SecretSearchFlags flags) const
    {
        auto target = to_utf8(target_name);
        if (!target)
            return std::unexpected(target.error());
        auto session = open();
        if (!session)
            return std::unexpected(session.error());
        auto found = find(*session, *target, flags);
        if (found && !found->items)
            return std::unexpected(CredentialError::not_found);
        return found;
    }

    std::expected<Credential*, CredentialError> read_impl(std::u16string_view target_name) override
    {
        auto found = find_stored(target_name, SECRET_SEARCH_LOAD_SECRETS);
        if (!found)
            return std::unexpected(found.error());

        auto* item = static_cast<SecretItem*>(found->items->data);
        SecretValueRef value { secret_item_get_secret(item) };
        if (!value.value) {
            ErrorSlot error;
            CallDeadline deadline(m_call_timeout);
            if (!secret_item_load_secret_sync(item, deadline.cancellable(), error.out()))
                return std::unexpected(error.error ? deadline.code_of(error.error) : CredentialError::internal_error);
            value.value = secret_item_get_secret(item);
            if (!value.value)
                return std::unexpected(CredentialError::access_denied);
        }
        gsize length = 0;
        auto const* bytes = reinterpret_cast<std::uint8_t const*>(secret_value_get(value.value, &length));
        if (length > max_credential_blob_size)
            return std::unexpected(CredentialError::internal_error);

        GHashTable* attributes = secret_item_get_attributes(item);
        std::u16string user = to_utf16(static_cast<char const*>(g_hash_table_lookup(attributes, user_attribute)));
        g_hash_table_unref(attributes);
        return allocate_credential(target_name, user, std::span(bytes, length), CredentialPersist::local_machine);
    }

    std::expected<void, CredentialError> write_impl(std::u16string_view target_name, std::u16string_view user_name,
        std::span<std::uint8_t const> blob, CredentialPersist) override
    {
        auto target = to_utf8(target_name);
        if (!target)
            return std::unexpected(target.error());
        auto user = to_utf8(user_name);
        if (!user)
            return std::unexpected(user.error());
        auto session = open();
        if (!session)
            return std::unexpected(session.error());

        Attributes attributes;
        attributes.set(target_attribute, *target);
        attributes.set(user_attribute, *user);
        // The value is copied into libsecret's own secure memory, which it clears.
        SecretValueRef value { secret_value_new(reinterpret_cast<gchar const*>(blob.data()),
            static_cast<gssize>(blob.size()), "application/octet-stream") };
        ErrorSlot error;
        char const* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(session->collection.get()));
        // Creating with replace swaps out an item whose attributes are the same.
        std::optional<CallDeadline> deadline(std::in_place, m_call_timeout);
        if (!secret_service_store_sync(session->service.get(), &m_schema, attributes.table, path, target->c_str(),
                value.value, deadline->cancellable(), error.out()))
            return std::unexpected(error.error ? deadline->code_of(error.error) : CredentialError::internal_error);
        deadline.reset();

        // One secret per target name: an earlier one under another user name goes, but
        // only after the new one is safely stored.
        auto found = find(*session, *target, SECRET_SEARCH_NONE);
        if (!found)
            return {};
        for (GList* node = found->items; node; node = node->next) {
            auto* item = static_cast<SecretItem*>(node->data);
            GHashTable* item_attributes = secret_item_get_attributes(item);
            auto const* item_user = static_cast<char const*>(g_hash_table_lookup(item_attributes, user_attribute));
            bool const other = !item_user || *user != item_user;
            g_hash_table_unref(item_attributes);
            if (other) {
                ErrorSlot ignored;
                CallDeadline deadline(m_call_timeout);
                secret_item_delete_sync(item, deadline.cancellable(), ignored.out());
            }
        }
        return {};
    }

    std::expected<void, CredentialError> remove_impl(std::u16string_view target_name) override
    {
        auto found = find_stored(target_name, SECRET_SEARCH_NONE);
        if (!found)
            return std::unexpected(found.error());
        for (GList* node = found->items; node; node = node->next) {
            ErrorSlot error;
            CallDeadline deadline(m_call_timeout);
            if (!secret_item_delete_sync(static_cast<SecretItem*>(node->data), deadline.cancellable(), error.out()))
                return std::unexpected(error.error ? deadline.code_of(error.error) : CredentialError::internal_error);
        }
        return {};
    }

    std::string m_schema_name;
    std::chrono::milliseconds m_call_timeout;
    SecretSchema m_schema;
};

} // namespace

std::shared_ptr<CredentialStore> make_system_credential_store(std::string schema_name, std::chrono::milliseconds call_timeout)
{
    return std::make_shared<SecretServiceCredentialStore>(std::move(schema_name), call_timeout);
}

} // namespace platform
