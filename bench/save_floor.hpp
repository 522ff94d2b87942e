#pragma once

// The unavoidable work of committing one document, done as the save command does
// it: find the Base64 text in the JSON without copying it, decode it strictly into
// warm memory, write it into an unnamed file while a second thread hashes it,
// flush, link it under its name, flush the folder, then read it back in chunks and
// compare. Both the file benchmark and the window benchmark measure it beside the
// command.

#include "framework/invoke.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// A command's JSON text as the shell delivers it: read through the ipc body, with
// the length declared, into the padded buffer the command reads.
framework::JsonPayload delivered_payload(std::string_view json_text);

class SaveFloor {
public:
    explicit SaveFloor(std::filesystem::path folder);
    ~SaveFloor();
    SaveFloor(SaveFloor const&) = delete;
    SaveFloor& operator=(SaveFloor const&) = delete;

    // Saves the "contentBase64" of `payload` as `name` in the folder; false when a
    // step fails or the read-back differs.
    bool save(framework::JsonPayload const& payload, std::string const& name);

private:
    int m_folder = -1;
    std::vector<std::uint8_t> m_decoded;
    std::vector<std::uint8_t> m_chunk;
};

} // namespace bench
