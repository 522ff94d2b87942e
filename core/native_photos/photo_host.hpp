#pragma once

// The photo host: the native party that runs the picker or the camera. Nothing on
// this platform provides one; tests attach a scripted one.

#include "core/handoff/host.hpp"
#include "core/native_photos/photo_error.hpp"
#include "core/native_photos/photo_records.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

namespace core::photos {

namespace photo_request {
struct Begin {
    std::string generation;   // a new random version-4 UUID, canonical
    std::string operation_id; // canonical
    std::string deadline;     // the host-clock deadline in decimal digits
};
struct Activate {
    PhotoKey key;
};
struct Status {
    PhotoKey key;
};
struct Read {
    std::string ticket; // canonical
    PhotoKey key;
};
struct Cancel {
    PhotoKey key;
};
} // namespace photo_request

using PhotoHostRequest = std::variant<photo_request::Begin, photo_request::Activate, photo_request::Status,
    photo_request::Read, photo_request::Cancel>;

// Every reply names its operation by the two texts the host chose.
namespace photo_reply {
struct BeginReply {
    std::string operation_id;
    std::string generation;
    std::string deadline;
    std::uint64_t max_pages = 0;
};
struct StatusReply {
    std::string operation_id;
    std::string generation;
    std::vector<PhotoFile> files;
    std::uint64_t phase = 0; // as the host sent it; checked before use
};
struct ReadReply {
    std::string operation_id;
    std::string generation;
    PhotoFile file;
    std::string content_base64;
};
struct CancelReply {
    std::string operation_id;
    std::string generation;
};
} // namespace photo_reply

using PhotoHostReply = std::variant<photo_reply::BeginReply, photo_reply::StatusReply, photo_reply::ReadReply,
    photo_reply::CancelReply>;

// Called only from the broker's background tasks.
using PhotoHost = handoff::Host<PhotoHostRequest, PhotoHostReply, PhotoError>;
using PhotoHostOutcome = PhotoHost::Answer;

} // namespace core::photos
