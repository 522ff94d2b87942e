/*
 * Declares two matching sets of six commands and pairs their addresses with the names they are
 * called by in one constant table. Failures travel inside the returned Answer, so a caller has one
 * result type to handle. The capabilities commands answer at once and the rest through an
 * awaitable, so a table row has to accept both function types. A new command needs a declaration,
 * a row and a higher array size.
 */
#pragma once

// The twelve photo and camera commands and their rows, in the dispatcher's order.

#include "core/native_photos/photo_records.hpp"
#include "framework/command.hpp"
#include "framework/invoke.hpp"

#include <asio/awaitable.hpp>

#include <array>
#include <string>

namespace core::photos {

// The fixed capability record of each family, as its command answers it.
std::string encode_media_capabilities(PhotoMode mode);

framework::Answer native_photos_capabilities(framework::Invoke& call);
// The awaitable keeps the reference to `call`, so the Invoke must not be destroyed before the
// command has run.
asio::awaitable<framework::Answer> native_photos_begin(framework::Invoke& call);
asio::awaitable<framework::Answer> native_photos_activate(framework::Invoke& call);
asio::awaitable<framework::Answer> native_photos_status(framework::Invoke& call);
// Needs a ticket besides the operation id and generation, and a ticket is good for one read only.
asio::awaitable<framework::Answer> native_photos_read(framework::Invoke& call);
asio::awaitable<framework::Answer> native_photos_cancel(framework::Invoke& call);
// The camera set reads the same keys as the photos set.
framework::Answer native_camera_capabilities(framework::Invoke& call);
asio::awaitable<framework::Answer> native_camera_begin(framework::Invoke& call);
asio::awaitable<framework::Answer> native_camera_activate(framework::Invoke& call);
asio::awaitable<framework::Answer> native_camera_status(framework::Invoke& call);
asio::awaitable<framework::Answer> native_camera_read(framework::Invoke& call);
asio::awaitable<framework::Answer> native_camera_cancel(framework::Invoke& call);

// The two families' rows of the program's command table, in its order.
inline constexpr std::array<framework::CommandRow, 12> native_photo_commands { {
    { "native_photos_capabilities", &native_photos_capabilities },
    { "native_photos_begin", &native_photos_begin },
    { "native_photos_activate", &native_photos_activate },
    { "native_photos_status", &native_photos_status },
    { "native_photos_read", &native_photos_read },
    { "native_photos_cancel", &native_photos_cancel },
    { "native_camera_capabilities", &native_camera_capabilities },
    { "native_camera_begin", &native_camera_begin },
    { "native_camera_activate", &native_camera_activate },
    { "native_camera_status", &native_camera_status },
    { "native_camera_read", &native_camera_read },
    { "native_camera_cancel", &native_camera_cancel },
} };

} // namespace core::photos
