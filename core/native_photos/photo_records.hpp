#pragma once

// The records of a photo or camera operation: phases and their ranks, the limits
// of each mode, the delivered-file record and its checks, and the receipts.

#include "core/handoff/wire_key.hpp"
#include "core/native_mobile_wait/uuid.hpp"
#include "core/native_photos/photo_error.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core::photos {

enum class PhotoMode : std::uint8_t {
    photos = 0,
    camera = 1,
};

struct PhotoModeLimits {
    std::uint64_t max_pages;
    std::uint64_t max_batch_bytes;
};

inline constexpr std::uint64_t photo_max_file_bytes = 12'582'912;
inline constexpr std::uint64_t photo_max_side = 8192;
inline constexpr std::uint64_t photo_max_pixels = 16'000'000;
inline constexpr std::size_t photo_max_content_base64 = 16'777'216;

PhotoModeLimits photo_mode_limits(PhotoMode mode);

enum class PhotoPhase : std::uint8_t {
    reserved = 0,
    picking = 1,
    loading = 2,
    permission = 3,
    preview = 4,
    capturing = 5,
    normalizing = 6,
    ready = 7,
    consumed = 8,
    cancelled = 9,
    expired = 10,
    failed = 11,
};

inline constexpr std::uint64_t photo_phase_count = 12;

// Phases 8 to 11.
inline bool photo_phase_is_terminal(PhotoPhase phase) { return (static_cast<std::uint8_t>(phase) & 0x0C) == 0x08; }
std::string_view photo_phase_text(PhotoPhase phase);
std::uint8_t photo_phase_rank(PhotoPhase phase);
// A phase a host reported: none above 11.
std::optional<PhotoPhase> photo_phase_from_host(std::uint64_t value);
// Phases the mode never reports: permission, preview and capturing for photos,
// picking and loading for the camera.
bool photo_phase_refused_by_mode(PhotoPhase phase, PhotoMode mode);

// The photo documents call the hand-off's operation key by this name.
using PhotoKey = handoff::WireKey;

// Both texts by the canonical-id rule; a host's key that fails it is an invalid answer.
std::expected<PhotoKey, PhotoError> parse_photo_key(std::string_view operation_id, std::string_view generation);

struct PhotoFile {
    std::string ticket;
    std::uint64_t index = 0;
    std::string name;
    std::string mime;
    std::uint64_t byte_length = 0;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::string sha256;

    friend bool operator==(PhotoFile const&, PhotoFile const&) = default;
};

// Accepts the file as the host described it, or code 5; the ticket is rewritten
// in its canonical form.
std::expected<void, PhotoError> check_photo_file(PhotoFile& file, PhotoMode mode);
bool photo_files_equal(PhotoFile const& a, PhotoFile const& b);

// The image bytes a read delivers, checked against the file they claim to be:
// canonical padded Base64 of exactly byteLength bytes, the declared SHA-256, and
// the signature of the declared type (PNG's eight bytes, or JPEG's FF D8 ... FF D9).
// The bytes are decoded into `scratch`, which grows to the largest image once and
// is reused, since fresh pages for every read cost more than the decode.
bool photo_content_matches(PhotoFile const& file, std::string_view content_base64, std::vector<std::uint8_t>& scratch);

nlohmann::ordered_json encode_photo_file(PhotoFile const& file);

struct PhotoBeginReceipt {
    PhotoKey key;
    std::uint64_t max_pages = 0;
    std::uint64_t remaining_ms = 0;
};

struct PhotoStatusReceipt {
    PhotoKey key;
    PhotoPhase phase = PhotoPhase::reserved;
    std::vector<PhotoFile> files;
};

struct PhotoReadReceipt {
    PhotoKey key;
    PhotoFile file;
    std::string content_base64;
};

struct PhotoCancelReceipt {
    PhotoKey key;
    bool cancelled = false;
};

std::string encode_receipt(PhotoBeginReceipt const& receipt);
std::string encode_receipt(PhotoStatusReceipt const& receipt);
std::string encode_receipt(PhotoReadReceipt const& receipt);
std::string encode_receipt(PhotoCancelReceipt const& receipt);

} // namespace core::photos
