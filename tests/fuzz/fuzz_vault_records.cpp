// Feeds the vault's strict readers: the first byte picks the stored record (from the
// keyring), the put arguments or the empty arguments (from the page); the rest is the
// text. Checks that a put the command would store reads back as the same record, and
// that any record read back passes the token rule.

#include "vault/record.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

namespace {

std::span<std::uint8_t const> bytes_of(std::string_view text)
{
    return { reinterpret_cast<std::uint8_t const*>(text.data()), text.size() };
}

void check_put(vault::PutArgs const& args)
{
    if (!vault::passes_token_rule(args.token.view()))
        std::abort();
    // As vault_put: only texts that pass the rule are stored, in a record that fits.
    if (!vault::passes_text_rule(args.user_id) || !vault::passes_text_rule(args.school_id))
        return;
    auto const text = vault::write_record(args.token.view(), args.user_id, args.school_id, 1234);
    if (text.size() > vault::max_record_bytes)
        return;
    auto const back = vault::read_record(bytes_of(text.view()));
    if (!back || back->v != 1 || back->token.view() != args.token.view() || back->user_id != args.user_id
        || back->school_id != args.school_id || back->saved_at != 1234)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::string_view const text(reinterpret_cast<char const*>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0:
        if (auto record = vault::read_record(bytes_of(text)); record && !vault::passes_token_rule(record->token.view()))
            std::abort();
        break;
    case 1:
        if (auto args = vault::read_put_args(text))
            check_put(*args);
        break;
    default:
        (void)vault::read_no_args(text);
        break;
    }
    return 0;
}
