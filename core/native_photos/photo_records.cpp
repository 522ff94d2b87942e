/*
 * Checks what a host reports about an operation and its images, and writes the receipts as JSON
 * text. A file record goes through check_photo_file, which also puts its ticket in canonical form;
 * the bytes of a later read are tested against such a record by photo_content_matches. Bad keys
 * and file records come back as invalidResponse, while the content check only says false and
 * leaves the error to its caller. Nothing is stored here, and the one buffer used belongs to the
 * caller, who must keep others off it during the check.
 */
#include "core/native_photos/photo_records.hpp"

#include "codec/base64.hpp"
#include "codec/sha256.hpp"
#include "codec/sliced_decode.hpp"

#include <algorithm>
#include <cstdio>

namespace core::photos {

namespace {

// Indexed by the phase's number, so the order must be that of PhotoPhase. The array size stops an
// extra entry, but a forgotten one would compile and leave an empty text at the end.
constexpr std::array<std::string_view, photo_phase_count> phase_texts { "reserved", "picking", "loading",
    "permission", "preview", "capturing", "normalizing", "ready", "consumed", "cancelled", "expired", "failed" };
// Picking and permission share a rank, as do loading and preview; every terminal
// phase but consumed ranks highest.
constexpr std::array<std::uint8_t, photo_phase_count> phase_ranks { 0, 1, 2, 1, 2, 3, 4, 5, 6, 7, 7, 7 };

constexpr std::array<std::uint8_t, 8> png_signature { 0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A };

PhotoError invalid_response() { return photo_error(PhotoErrorCode::invalidResponse); }

// 64 digits stand for the 32 bytes of a SHA-256. Capitals are refused because the digest is later
// compared as text with lower-case output.
bool is_lower_hex_digest(std::string_view text)
{
    return text.size() == 64
        && std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string key_text(mobile_wait::Uuid const& uuid) { return mobile_wait::canonical_text(uuid); }

void write_key(nlohmann::ordered_json& out, PhotoKey const& key)
{
    out["operationId"] = key_text(key.operation_id);
    out["generation"] = key_text(key.generation);
}

std::string dump(nlohmann::ordered_json const& record) { return record.dump(); }

bool has_signature(std::span<std::uint8_t const> bytes, std::string_view mime)
{
    if (mime == "image/png")
        return bytes.size() >= png_signature.size() && std::ranges::equal(bytes.first(png_signature.size()), png_signature);
    // The minimum of four bytes keeps size() - 2 from wrapping on tiny input and keeps the start
    // and end markers from sharing a byte.
    if (mime == "image/jpeg")
        return bytes.size() >= 4 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[bytes.size() - 2] == 0xFF
            && bytes[bytes.size() - 1] == 0xD9;
    return false;
}

} // namespace

PhotoModeLimits photo_mode_limits(PhotoMode mode)
{
    // One page at most, so the batch limit is simply the limit of a single file.
    if (mode == PhotoMode::camera)
        return { 1, photo_max_file_bytes };
    // The batch limit binds before the page limit for large images: eight files of 12582912 bytes
    // make 100663296 and fit, a ninth would not.
    return { 20, 104'857'600 };
}

// Neither this lookup nor the rank below checks its range, so a number from a host has to pass
// photo_phase_from_host first.
std::string_view photo_phase_text(PhotoPhase phase) { return phase_texts[static_cast<std::size_t>(phase)]; }

std::uint8_t photo_phase_rank(PhotoPhase phase) { return phase_ranks[static_cast<std::size_t>(phase)]; }

std::optional<PhotoPhase> photo_phase_from_host(std::uint64_t value)
{
    // 11 becomes failed, 12 gives none.
    if (value >= photo_phase_count)
        return std::nullopt;
    return static_cast<PhotoPhase>(value);
}

bool photo_phase_refused_by_mode(PhotoPhase phase, PhotoMode mode)
{
    if (mode == PhotoMode::camera)
        return phase == PhotoPhase::picking || phase == PhotoPhase::loading;
    return phase == PhotoPhase::permission || phase == PhotoPhase::preview || phase == PhotoPhase::capturing;
}

std::expected<PhotoKey, PhotoError> parse_photo_key(std::string_view operation_id, std::string_view generation)
{
    auto id = parse_photo_operation_id(operation_id);
    auto gen = parse_photo_operation_id(generation);
    // The parser's own error says invalidRequest; it is replaced because here the bad text came
    // from the host, not from the caller.
    if (!id || !gen)
        return std::unexpected(invalid_response());
    return PhotoKey { *id, *gen };
}

std::expected<void, PhotoError> check_photo_file(PhotoFile& file, PhotoMode mode)
{
    auto ticket = parse_photo_operation_id(file.ticket);
    if (!ticket)
        return std::unexpected(invalid_response());
    std::string_view extension;
    if (file.mime == "image/jpeg")
        extension = "jpg";
    else if (file.mime == "image/png")
        extension = "png";
    else
        return std::unexpected(invalid_response());
    // The index counts from zero: 0 to 19 for photos, only 0 for the camera. Testing it here also
    // keeps the number below short enough for its buffer.
    if (file.index >= photo_mode_limits(mode).max_pages)
        return std::unexpected(invalid_response());
    std::string expected_name;
    if (mode == PhotoMode::camera) {
        expected_name = "camera-001.";
    } else {
        char number[8];
        // Names count from one: index 0 gives "001", index 19 gives "020".
        std::snprintf(number, sizeof number, "%03u", static_cast<unsigned>(file.index + 1));
        expected_name = "photo-" + std::string(number) + ".";
    }
    expected_name += extension;
    // The name is fully determined by mode, index and type, so a PNG at index 4 in photos mode
    // must be called "photo-005.png".
    if (file.name != expected_name)
        return std::unexpected(invalid_response());
    // Wraps for 0, so an empty image is refused too.
    if (file.byte_length - 1 >= photo_max_file_bytes)
        return std::unexpected(invalid_response());
    // The height is tested before it divides.
    if (file.width < 1 || file.width > photo_max_side || file.height < 1 || file.height > photo_max_side
        || file.width > photo_max_pixels / file.height)
        return std::unexpected(invalid_response());
    if (!is_lower_hex_digest(file.sha256))
        return std::unexpected(invalid_response());
    // Done last, so a refused file is left exactly as the host sent it.
    file.ticket = mobile_wait::canonical_text(*ticket);
    return {};
}

bool photo_files_equal(PhotoFile const& a, PhotoFile const& b) { return a == b; }

bool photo_content_matches(PhotoFile const& file, std::string_view content_base64, std::vector<std::uint8_t>& scratch)
{
    if (content_base64.size() > photo_max_content_base64)
        return false;
    // Padded Base64 takes four characters for each started group of three bytes: 10 bytes need 4 *
    // (12 / 3) = 16. The size limit is tested first, so the sum cannot overflow; at that limit the
    // result is 16777216, just the longest text allowed.
    if (file.byte_length > photo_max_file_bytes || content_base64.size() != 4 * ((file.byte_length + 2) / 3))
        return false;
    if (auto const room = codec::base64_decode_capacity(content_base64.size()); scratch.size() < room)
        scratch.resize(room);
    // The strict reader takes only the canonical padded form, so encoding the bytes
    // again would give back exactly this text. The slices lie side by side in the
    // scratch room, hashed one behind as they come.
    auto const decoded = codec::decode_in_slices(content_base64, scratch, [](std::span<std::uint8_t const>) { return true; });
    // The length test above cannot tell 10, 11 and 12 bytes apart, as each needs 16 characters, so
    // the decoded size is compared as well.
    if (!decoded || decoded->size != file.byte_length)
        return false;
    // The buffer may be longer than this image and still hold bytes of an earlier one. The span
    // ends at the decoded size, which is where the JPEG end marker is looked for.
    std::span<std::uint8_t const> const bytes(scratch.data(), decoded->size);
    return codec::hex_lower(decoded->sha256) == file.sha256 && has_signature(bytes, file.mime);
}

nlohmann::ordered_json encode_photo_file(PhotoFile const& file)
{
    nlohmann::ordered_json out;
    out["ticket"] = file.ticket;
    out["index"] = file.index;
    out["name"] = file.name;
    out["mime"] = file.mime;
    out["byteLength"] = file.byte_length;
    out["width"] = file.width;
    out["height"] = file.height;
    out["sha256"] = file.sha256;
    return out;
}

std::string encode_receipt(PhotoBeginReceipt const& receipt)
{
    nlohmann::ordered_json out;
    write_key(out, receipt.key);
    out["maxPages"] = receipt.max_pages;
    out["remainingMs"] = receipt.remaining_ms;
    return dump(out);
}

std::string encode_receipt(PhotoStatusReceipt const& receipt)
{
    nlohmann::ordered_json out;
    write_key(out, receipt.key);
    out["phase"] = photo_phase_text(receipt.phase);
    // Set before the loop, so an operation without files is written as [] and not null.
    out["files"] = nlohmann::ordered_json::array();
    for (auto const& file : receipt.files)
        out["files"].push_back(encode_photo_file(file));
    return dump(out);
}

std::string encode_receipt(PhotoReadReceipt const& receipt)
{
    nlohmann::ordered_json head;
    write_key(head, receipt.key);
    head["file"] = encode_photo_file(receipt.file);
    // The content passed the Base64 check, so it needs no escaping: it is appended
    // as it is instead of going through the writer character by character.
    std::string out = dump(head);
    // Takes off the closing brace so that one more member can be added; the last append puts it
    // back.
    out.pop_back();
    // The 20 covers the 18 characters before the content and the 2 after it, so the appends do not
    // reallocate.
    out.reserve(out.size() + receipt.content_base64.size() + 20);
    out += ",\"contentBase64\":\"";
    out += receipt.content_base64;
    out += "\"}";
    return out;
}

std::string encode_receipt(PhotoCancelReceipt const& receipt)
{
    nlohmann::ordered_json out;
    write_key(out, receipt.key);
    // False is still a regular receipt; errors are encoded elsewhere and do not reach this
    // function.
    out["cancelled"] = receipt.cancelled;
    return dump(out);
}

} // namespace core::photos
