/*
 * Keeps credentials in a map and counts the calls that reach it, with one mutex guarding all of
 * its state. The *_impl methods count a call first, then apply an injected failure, and only then
 * touch the map. Credentials handed out by read are separate allocations, tracked until on_free
 * sees them come back. The mutex is not recursive, so a method holding it must not call another
 * one that locks.
 */
#include "platform/credential_store_memory.hpp"

#include <algorithm>

namespace platform {

// Each operation has its own slot, and a later call overwrites it. Passing no code empties the
// slot, after which the operation works normally again.
void MemoryCredentialStore::fail(Operation operation, std::optional<CredentialError> code)
{
    std::lock_guard lock(m_mutex);
    switch (operation) {
    case Operation::read:
        m_read_failure = code;
        break;
    case Operation::write:
        m_write_failure = code;
        break;
    case Operation::remove:
        m_remove_failure = code;
        break;
    }
}

// Goes around the argument checks of write, its call count and any injected write failure. An
// entry with the same target name is replaced.
void MemoryCredentialStore::plant(std::u16string target_name, std::vector<std::uint8_t> blob, std::u16string user_name)
{
    std::lock_guard lock(m_mutex);
    m_entries[std::move(target_name)] = Entry { std::move(blob), std::move(user_name), CredentialPersist::local_machine };
}

std::optional<std::vector<std::uint8_t>> MemoryCredentialStore::blob_of(std::u16string_view target_name) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_entries.find(target_name);
    if (found == m_entries.end())
        return std::nullopt;
    // Returns a copy made under the lock, so the result stays valid when the entry is later
    // changed or removed.
    return found->second.blob;
}

std::optional<std::u16string> MemoryCredentialStore::user_name_of(std::u16string_view target_name) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_entries.find(target_name);
    if (found == m_entries.end())
        return std::nullopt;
    return found->second.user_name;
}

std::optional<CredentialPersist> MemoryCredentialStore::persist_of(std::u16string_view target_name) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_entries.find(target_name);
    if (found == m_entries.end())
        return std::nullopt;
    return found->second.persist;
}

std::size_t MemoryCredentialStore::size() const
{
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

std::size_t MemoryCredentialStore::write_calls() const
{
    std::lock_guard lock(m_mutex);
    return m_write_calls;
}

std::size_t MemoryCredentialStore::read_calls() const
{
    std::lock_guard lock(m_mutex);
    return m_read_calls;
}

std::size_t MemoryCredentialStore::remove_calls() const
{
    std::lock_guard lock(m_mutex);
    return m_remove_calls;
}

std::size_t MemoryCredentialStore::outstanding() const
{
    std::lock_guard lock(m_mutex);
    return m_outstanding;
}

// Holds no value until a credential with a blob has been freed.
std::optional<bool> MemoryCredentialStore::last_freed_blob_was_zeroed() const
{
    std::lock_guard lock(m_mutex);
    return m_last_freed_zeroed;
}

std::expected<Credential*, CredentialError> MemoryCredentialStore::read_impl(std::u16string_view target_name)
{
    std::lock_guard lock(m_mutex);
    // Counted before the failure test, so calls that fail by injection or find nothing are
    // included.
    ++m_read_calls;
    if (m_read_failure)
        return std::unexpected(*m_read_failure);
    auto found = m_entries.find(target_name);
    if (found == m_entries.end())
        return std::unexpected(CredentialError::not_found);
    // The caller gets a copy: clearing its blob leaves the stored entry intact. Allocation comes
    // before the count, so a thrown bad_alloc leaves m_outstanding unchanged.
    auto* credential = allocate_credential(found->first, found->second.user_name, found->second.blob, found->second.persist);
    ++m_outstanding;
    return credential;
}

std::expected<void, CredentialError> MemoryCredentialStore::write_impl(std::u16string_view target_name,
    std::u16string_view user_name, std::span<std::uint8_t const> blob, CredentialPersist persist)
{
    std::lock_guard lock(m_mutex);
    ++m_write_calls;
    if (m_write_failure)
        return std::unexpected(*m_write_failure);
    // Creates the entry or reuses the existing one; all three fields are then overwritten, so
    // nothing of an earlier credential remains visible.
    auto& entry = m_entries[std::u16string(target_name)];
    entry.blob.assign(blob.begin(), blob.end());
    entry.user_name = std::u16string(user_name);
    entry.persist = persist;
    return {};
}

std::expected<void, CredentialError> MemoryCredentialStore::remove_impl(std::u16string_view target_name)
{
    std::lock_guard lock(m_mutex);
    ++m_remove_calls;
    if (m_remove_failure)
        return std::unexpected(*m_remove_failure);
    // Removing an absent name is an error, not a silent success, so a second remove of the same
    // name answers not_found.
    auto found = m_entries.find(target_name);
    if (found == m_entries.end())
        return std::unexpected(CredentialError::not_found);
    m_entries.erase(found);
    return {};
}

// Called by free while the memory is still readable, which makes this the last point where the
// blob can be inspected.
void MemoryCredentialStore::on_free(Credential const& credential)
{
    std::lock_guard lock(m_mutex);
    // The count is unsigned; without the test, freeing a credential that read did not count would
    // wrap it from 0 to a huge number.
    if (m_outstanding > 0)
        --m_outstanding;
    // A credential without a blob leaves the earlier verdict standing. Freeing blobs {0, 0} and
    // then {0, 7} gives true and then false, and freeing an empty one afterwards keeps false.
    if (credential.credential_blob && credential.credential_blob_size > 0) {
        auto const* begin = credential.credential_blob;
        m_last_freed_zeroed = std::all_of(begin, begin + credential.credential_blob_size, [](std::uint8_t b) { return b == 0; });
    }
}

} // namespace platform
