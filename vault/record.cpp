/*
 * Converts between JSON text and the vault's records and command arguments. The readers for
 * records and put arguments parse into a SecretDocument, let fields_of line the values up with a
 * fixed key list, then convert them one at a time and stop at the first error. The strings they
 * obtain are views into that document, so they are copied into the result before the document is
 * cleared on return. Writing assembles the text directly in a SecretText, without building a JSON
 * tree that would hold another copy of the token.
 */
#include "vault/record.hpp"

#include "codec/utf8.hpp"

#include <simdjson.h>

#include <array>
#include <charconv>
#include <optional>
#include <string.h>
#include <vector>

namespace vault {

namespace simdjson_wipe {

// simdjson keeps every unescaped string of a document in the document's string
// buffer and offers no call that clears it; its size follows document::allocate of
// simdjson 3. Remove once simdjson can clear a document itself.
static_assert(simdjson::SIMDJSON_VERSION_MAJOR == 3, "check document::allocate before changing simdjson");

inline void clear(simdjson::dom::document& document)
{
    // Capacity stays zero until a parse has allocated the buffers, so a document that was never
    // filled has nothing to clear.
    std::size_t const capacity = document.capacity();
    if (capacity == 0)
        return;
    // The length must equal what simdjson allocated: a larger one writes past the buffer, a
    // smaller one leaves string bytes behind. For capacity 300 and a padding of 64, 500 + 64 = 564
    // rounds up to 576 bytes. explicit_bzero is used because a plain memset just before release
    // may be optimised away.
    if (document.string_buf)
        explicit_bzero(document.string_buf.get(), SIMDJSON_ROUNDUP_N(5 * capacity / 3 + simdjson::SIMDJSON_PADDING, 64));
    // The tape is counted in 64-bit words, hence the multiplication: capacity 300 gives 303,
    // rounded to 320 words or 2560 bytes.
    if (document.tape)
        explicit_bzero(document.tape.get(), SIMDJSON_ROUNDUP_N(capacity + 3, 64) * sizeof(std::uint64_t));
}

} // namespace simdjson_wipe

namespace {

// A parse of secret input: the padded copy and the document's buffers are cleared
// before they are released.
class SecretDocument {
public:
    SecretDocument() = default;
    SecretDocument(SecretDocument const&) = delete;
    SecretDocument& operator=(SecretDocument const&) = delete;
    // Runs before the members are destroyed, so the buffers are still allocated when they are
    // cleared. Elements and string views taken from the document must not be used afterwards.
    ~SecretDocument()
    {
        simdjson_wipe::clear(m_document);
        wipe(m_input);
    }

    simdjson::simdjson_result<simdjson::dom::element> parse(std::span<std::uint8_t const> bytes)
    {
        // simdjson may read past the end of the input, so zeroed padding follows it. Sizing the
        // vector once also avoids a reallocation that would leave an old copy behind.
        m_input.assign(bytes.size() + simdjson::SIMDJSON_PADDING, 0);
        std::copy(bytes.begin(), bytes.end(), m_input.begin());
        // The length passed excludes the padding. The final false stops simdjson from making its
        // own padded copy, which this class could not wipe.
        return m_parser.parse_into_document(m_document, m_input.data(), bytes.size(), false);
    }

private:
    std::vector<std::uint8_t> m_input;
    simdjson::dom::parser m_parser;
    simdjson::dom::document m_document;
};

std::span<std::uint8_t const> bytes_of(std::string_view text)
{
    return { reinterpret_cast<std::uint8_t const*>(text.data()), text.size() };
}

std::expected<std::string_view, std::string> string_of(simdjson::dom::element value, std::string_view key)
{
    std::string_view text;
    if (value.get_string().get(text) != simdjson::SUCCESS)
        return std::unexpected(std::string(key) + " is not a string");
    return text;
}

// Negative numbers and numbers with a fraction are refused along with other types; -1 and 1.0 both
// give the error.
std::expected<std::uint64_t, std::string> unsigned_of(simdjson::dom::element value, std::string_view key)
{
    std::uint64_t number = 0;
    if (value.get_uint64().get(number) != simdjson::SUCCESS)
        return std::unexpected(std::string(key) + " is not an unsigned integer");
    return number;
}

// Takes the values of a record with fixed keys, from an object (each key once, no
// other) or from an array (the values in key order).
template <std::size_t N>
std::expected<std::array<simdjson::dom::element, N>, std::string> fields_of(
    simdjson::dom::element root, std::array<std::string_view, N> const& keys)
{
    std::array<simdjson::dom::element, N> values {};
    simdjson::dom::array array;
    // The array form has no names, so only the count is checked here. With three keys, a
    // two-element array is refused.
    if (root.get_array().get(array) == simdjson::SUCCESS) {
        if (array.size() != N)
            return std::unexpected("expected an array of " + std::to_string(N) + " values");
        std::size_t index = 0;
        for (auto value : array)
            values[index++] = value;
        return values;
    }
    simdjson::dom::object object;
    if (root.get_object().get(object) != simdjson::SUCCESS)
        return std::unexpected("expected an object or an array");
    std::array<bool, N> seen {};
    // Iterating the object shows every member, duplicates included.
    for (auto [key, value] : object) {
        // Linear search over the few keys; index ends at N when none matches.
        std::size_t index = 0;
        while (index < N && keys[index] != key)
            ++index;
        if (index == N)
            return std::unexpected("unknown key " + std::string(key));
        if (seen[index])
            return std::unexpected("duplicate key " + std::string(key));
        seen[index] = true;
        values[index] = value;
    }
    // Unknown and repeated keys have already been refused, so this check completes the
    // exactly-once rule. It also keeps a default-constructed element from being returned.
    for (std::size_t index = 0; index < N; ++index)
        if (!seen[index])
            return std::unexpected("missing key " + std::string(keys[index]));
    return values;
}

// The rule is checked on the view, before the token is copied out of the document. The error text
// leaves the token's content out.
std::expected<SecretText, std::string> token_of(simdjson::dom::element value)
{
    auto text = string_of(value, "token");
    if (!text)
        return std::unexpected(text.error());
    if (!passes_token_rule(*text))
        return std::unexpected(std::string("invalid token"));
    return SecretText(*text);
}

} // namespace

bool passes_token_rule(std::string_view token)
{
    if (token.empty() || token.size() > max_token_bytes)
        return false;
    for (char const c : token) {
        // Explicit ASCII ranges do not depend on the locale, and bytes of multi-byte UTF-8
        // characters match none of them.
        bool const allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
            || c == '.' || c == '_';
        if (!allowed)
            return false;
    }
    return true;
}

bool passes_text_rule(std::string_view text)
{
    if (text.empty())
        return false;
    std::size_t characters = 0;
    bool passes = true;
    // passes holds the verdict of the latest call only, so returning false has to end the walk;
    // otherwise a later valid character would hide a control character. The count is of code
    // points, not bytes: 128 two-byte characters pass, a 129th fails.
    bool const well_formed = codec::for_each_code_point(text, [&](char32_t code) {
        passes = !codec::is_control_character(code) && ++characters <= max_id_characters;
        return passes;
    });
    return well_formed && passes;
}

std::expected<Record, std::string> read_record(std::span<std::uint8_t const> bytes)
{
    // Checked before parsing so that oversized input is never copied or given buffers.
    if (bytes.empty() || bytes.size() > max_record_bytes)
        return std::unexpected(std::string("record size out of range"));
    SecretDocument document;
    simdjson::dom::element root;
    if (auto error = document.parse(bytes).get(root))
        return std::unexpected(std::string(simdjson::error_message(error)));
    // The order here fixes both the array form and the indexes used below; change them together.
    static constexpr std::array<std::string_view, 5> keys { "v", "token", "user_id", "school_id", "saved_at" };
    auto fields = fields_of(root, keys);
    if (!fields)
        return std::unexpected(fields.error());

    Record record;
    auto v = unsigned_of((*fields)[0], "v");
    if (!v)
        return std::unexpected(v.error());
    // Tested before the narrowing cast, which would turn 257 into 1. Other values up to 255 are
    // accepted, so the caller has to look at v itself.
    if (*v > 0xFF)
        return std::unexpected(std::string("v is out of range"));
    record.v = static_cast<std::uint8_t>(*v);
    auto token = token_of((*fields)[1]);
    if (!token)
        return std::unexpected(token.error());
    record.token = std::move(*token);
    // The ids are only required to be strings here; passes_text_rule is a separate call.
    auto user_id = string_of((*fields)[2], "user_id");
    if (!user_id)
        return std::unexpected(user_id.error());
    record.user_id = std::string(*user_id);
    auto school_id = string_of((*fields)[3], "school_id");
    if (!school_id)
        return std::unexpected(school_id.error());
    record.school_id = std::string(*school_id);
    auto saved_at = unsigned_of((*fields)[4], "saved_at");
    if (!saved_at)
        return std::unexpected(saved_at.error());
    record.saved_at = *saved_at;
    return record;
}

std::expected<PutArgs, std::string> read_put_args(std::string_view json)
{
    SecretDocument document;
    simdjson::dom::element root;
    if (auto error = document.parse(bytes_of(json)).get(root))
        return std::unexpected(std::string(simdjson::error_message(error)));
    // As in read_record, position matters: ["abc","u1","s1"] reads as token, user_id, school_id.
    static constexpr std::array<std::string_view, 3> keys { "token", "user_id", "school_id" };
    auto fields = fields_of(root, keys);
    if (!fields)
        return std::unexpected(fields.error());

    PutArgs args;
    auto token = token_of((*fields)[0]);
    if (!token)
        return std::unexpected(token.error());
    args.token = std::move(*token);
    auto user_id = string_of((*fields)[1], "user_id");
    if (!user_id)
        return std::unexpected(user_id.error());
    args.user_id = std::string(*user_id);
    auto school_id = string_of((*fields)[2], "school_id");
    if (!school_id)
        return std::unexpected(school_id.error());
    args.school_id = std::string(*school_id);
    return args;
}

std::expected<NoArgs, std::string> read_no_args(std::string_view json)
{
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    // padded_string supplies the padding simdjson needs. The parser owns the parsed document, so
    // it must outlive root.
    simdjson::padded_string padded(json);
    if (auto error = parser.parse(padded).get(root))
        return std::unexpected(std::string(simdjson::error_message(error)));
    if (root.is_null())
        return NoArgs {};
    simdjson::dom::object object;
    if (root.get_object().get(object) == simdjson::SUCCESS && object.size() == 0)
        return NoArgs {};
    simdjson::dom::array array;
    if (root.get_array().get(array) == simdjson::SUCCESS && array.size() == 0)
        return NoArgs {};
    return std::unexpected(std::string("expected null, an empty object or an empty array"));
}

void append_json_escaped(SecretText& out, std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    for (char const c : text) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and count as control
        // characters; as unsigned they are copied unchanged.
        auto const byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (byte < 0x20) {
            out.append("\\u00");
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0xF]);
        } else {
            out.push_back(c);
        }
    }
}

SecretText write_record(std::string_view token, std::string_view user_id, std::string_view school_id, std::uint64_t saved_at)
{
    SecretText text;
    text.reserve(token.size() + 6 * (user_id.size() + school_id.size()) + 128);
    text.append(R"({"v":1,"token":")");
    // Appended without escaping, so the caller must pass a token that satisfies passes_token_rule;
    // a quote in it would break the JSON.
    text.append(token);
    text.append(R"(","user_id":")");
    append_json_escaped(text, user_id);
    text.append(R"(","school_id":")");
    append_json_escaped(text, school_id);
    text.append(R"(","saved_at":)");
    char digits[24];
    // The largest 64-bit value has 20 digits, so the conversion cannot run out of room. to_chars
    // adds no terminator, hence the explicit length.
    auto const end = std::to_chars(digits, digits + sizeof digits, saved_at).ptr;
    text.append(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    text.push_back('}');
    return text;
}

} // namespace vault
