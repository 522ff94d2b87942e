#pragma once

// The unavoidable work of committing one document, done as the save command does
// it: find the Base64 text in the JSON without copying it, decode it strictly into
// warm memory, write it into an unnamed file while a second thread hashes it,
// flush, link it under its name, flush the folder, then read it back in chunks and
// compare. Both the file benchmark and the window benchmark measure it beside the
// command.

#include "framework/invoke.hpp"

#include <asio/thread_pool.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// A commit's JSON text as the shell delivers it: read through the ipc body, with the
// length declared, into the padded buffer the command reads. It is written in piece
// by piece, so that no second copy of the document is made and freed around a save.
framework::JsonPayload delivered_commit(std::string_view operation_id, std::string_view generation,
    std::string_view ticket, std::string_view content_base64);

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

} // namespace bench
