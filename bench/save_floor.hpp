#pragma once

// The floors the document benchmarks measure their commands against, in the same run.
//
// DocumentFloor is the unavoidable work of every road that decodes and hashes a
// document, done the fastest known way: find the text by its closing quote, strict
// decode in 1 MiB slices on the widest vector path the CPU offers, SHA-256 one slice
// behind on a second thread. A road that hands the document on keeps it whole.
//
// SaveFloor adds the file steps of a commit: find the text by its closing quote,
// write each slice into an unnamed file as soon as it is decoded and start its
// write-back at once, then flush, link it under its name and flush the folder while
// the hash of the last slices finishes, then read it back in chunks and compare.
//
// PeerSave is the save as a plain web-view host would write it, for comparison: a
// DOM parse of the JSON, the scalar decode of the whole, plain writes, flush, rename.

#include "codec/sliced_decode.hpp"
#include "framework/invoke.hpp"

#include <asio/thread_pool.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// A commit's JSON text as the shell delivers it: read through the ipc body, with the
// length declared, into the padded buffer the command reads. It is written in piece
// by piece, so that no second copy of the document is made and freed around a save.
framework::JsonPayload delivered_commit(std::string_view operation_id, std::string_view generation,
    std::string_view ticket, std::string_view content_base64);

// The text under "contentBase64" in a payload as the page sends it, found by the
// first quote after it; empty when there is none.
std::string_view document_text_of(std::string_view payload);

class DocumentFloor {
public:
    // Where the decoded slices go: a ring that is only hashed, or side by side into a
    // buffer that keeps the document.
    enum class Room : std::uint8_t { ring, whole };

    explicit DocumentFloor(Room room = Room::ring);

    // Size and digest of the document, or none when the text is not strict Base64.
    std::optional<codec::DecodedDigest> check(std::string_view base64);
    // The same, with `take` checking each decoded slice as it comes.
    std::optional<codec::DecodedDigest> check(std::string_view base64, codec::SliceTaker const& take);
    // The same for the text found in a payload.
    std::optional<codec::DecodedDigest> check_payload(std::string_view payload);

private:
    Room m_room;
    std::vector<std::uint8_t> m_room_bytes;
};

class SaveFloor {
public:
    explicit SaveFloor(std::filesystem::path folder);
    ~SaveFloor();
    SaveFloor(SaveFloor const&) = delete;
    SaveFloor& operator=(SaveFloor const&) = delete;

    // Saves the "contentBase64" of `payload` as `name` in the folder; false when a
    // step fails or the read-back differs. It runs on the floor's own worker thread,
    // as a command runs on a runtime worker and never on the thread that delivered
    // its payload, and the payload is freed there after the answer, as a call's is.
    bool save(framework::JsonPayload payload, std::string const& name);

private:
    bool save_here(framework::JsonPayload const& payload, std::string const& name);

    int m_folder = -1;
    std::vector<std::uint8_t> m_decoded;
    std::vector<std::uint8_t> m_chunk;
    asio::thread_pool m_worker { 1 };
};

class PeerSave {
public:
    explicit PeerSave(std::filesystem::path folder);

    bool save(framework::JsonPayload const& payload, std::string const& name);

private:
    std::filesystem::path m_folder;
};

} // namespace bench
