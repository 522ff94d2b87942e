#pragma once

#include "platform/credential_store.hpp"

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// A credential store in memory for tests: each operation can be made to fail with a
// chosen code, a credential can be planted with any blob (an empty one included),
// and the store remembers whether a credential it handed out had its blob cleared
// before it came back to free().
class MemoryCredentialStore final : public CredentialStore {
public:
    enum class Operation : std::uint8_t { read, write, remove };

    // Every later call of the operation fails with the code; nothing restores it.
    void fail(Operation operation, std::optional<CredentialError> code);

    void plant(std::u16string target_name, std::vector<std::uint8_t> blob, std::u16string user_name = {});
    std::optional<std::vector<std::uint8_t>> blob_of(std::u16string_view target_name) const;
    std::optional<std::u16string> user_name_of(std::u16string_view target_name) const;
    std::optional<CredentialPersist> persist_of(std::u16string_view target_name) const;
    std::size_t size() const;

    // Calls that passed the argument checks and reached the store.
    std::size_t write_calls() const;
    std::size_t read_calls() const;
    std::size_t remove_calls() const;
    // Credentials handed out by read and not yet freed.
    std::size_t outstanding() const;
    // Of the last freed credential that had a blob: whether every byte was zero.
    std::optional<bool> last_freed_blob_was_zeroed() const;

private:
    struct Entry {
        std::vector<std::uint8_t> blob;
        std::u16string user_name;
        CredentialPersist persist = CredentialPersist::local_machine;
    };

    std::expected<Credential*, CredentialError> read_impl(std::u16string_view target_name) override;
    std::expected<void, CredentialError> write_impl(std::u16string_view target_name, std::u16string_view user_name,
        std::span<std::uint8_t const> blob, CredentialPersist persist) override;
    std::expected<void, CredentialError> remove_impl(std::u16string_view target_name) override;
    void on_free(Credential const& credential) override;

    mutable std::mutex m_mutex;
    std::map<std::u16string, Entry, std::less<>> m_entries;
    std::optional<CredentialError> m_read_failure, m_write_failure, m_remove_failure;
    std::size_t m_read_calls = 0, m_write_calls = 0, m_remove_calls = 0, m_outstanding = 0;
    std::optional<bool> m_last_freed_zeroed;
};

} // namespace platform
