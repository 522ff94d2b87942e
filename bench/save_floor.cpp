#include "bench/save_floor.hpp"

#include "core/codec/base64.hpp"
#include "core/codec/sha256.hpp"
#include "core/native_files/native_files.hpp"
#include "framework/ipc_protocol.hpp"

#include <asio/post.hpp>
#include <simdjson.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <initializer_list>
#include <thread>
#include <unistd.h>

namespace bench {

namespace {

framework::JsonPayload deliver(std::initializer_list<std::string_view> pieces)
{
    std::size_t length = 0;
    for (auto piece : pieces)
        length += piece.size();
    framework::Headers const headers { { "Content-Type", "application/json" },
        { "Content-Length", std::to_string(length) } };
    framework::IpcBody body(framework::IpcRequestHead { "POST", "/native_commit_save", &headers, {} });
    for (auto piece : pieces) {
        for (std::size_t done = 0; done < piece.size();) {
            auto space = body.space();
            std::size_t const count = std::min(space.size(), piece.size() - done);
            std::memcpy(space.data(), piece.data() + done, count);
            body.wrote(count);
            done += count;
        }
    }
    return std::get<framework::JsonPayload>(std::move(body).take());
}

} // namespace

framework::JsonPayload delivered_commit(std::string_view operation_id, std::string_view generation,
    std::string_view ticket, std::string_view content_base64)
{
    // The values are ids and Base64, which need no JSON escapes.
    return deliver({ R"({"operationId":")", operation_id, R"(","generation":")", generation, R"(","ticket":")", ticket,
        R"(","contentBase64":")", content_base64, R"("})" });
}

SaveFloor::SaveFloor(std::filesystem::path folder)
    : m_folder(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    // Touched once, as the command's scratch memory is after its first save.
    , m_decoded(codec::base64_decode_capacity(core::file_limits::max_content_base64), 1)
    , m_chunk(core::file_limits::read_back_chunk_bytes, 1)
{
    if (m_folder < 0)
        std::abort();
}

SaveFloor::~SaveFloor() { ::close(m_folder); }

bool SaveFloor::save(framework::JsonPayload payload, std::string const& name)
{
    std::promise<bool> saved;
    asio::post(m_worker, [&, payload = std::move(payload)] { saved.set_value(save_here(payload, name)); });
    return saved.get_future().get();
}

bool SaveFloor::save_here(framework::JsonPayload const& payload, std::string const& name)
{
    auto const& text = payload.text;
    simdjson::ondemand::parser parser;
    simdjson::ondemand::document document;
    simdjson::ondemand::value value;
    if (parser.iterate(simdjson::padded_string_view(text.data(), text.size(), text.capacity())).get(document)
        || document.find_field_unordered("contentBase64").get(value))
        return false;
    std::string_view content = value.raw_json_token();
    content = content.substr(1, content.rfind('"') - 1);

    auto const size = codec::decode_base64_strict(content, m_decoded.data());
    if (!size)
        return false;
    std::span<std::uint8_t const> const bytes(m_decoded.data(), *size);

    int const fd = ::openat(m_folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    std::string digest;
    std::thread hashing([&] { digest = codec::sha256_hex(bytes); });
    bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
    std::string const self = "/proc/self/fd/" + std::to_string(fd);
    ok = ok && ::linkat(AT_FDCWD, self.c_str(), m_folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0
        && ::fsync(m_folder) == 0 && ::lseek(fd, 0, SEEK_SET) == 0;
    for (std::size_t done = 0; ok && done < bytes.size();) {
        std::size_t const want = std::min(m_chunk.size(), bytes.size() - done);
        ok = ::read(fd, m_chunk.data(), want) == static_cast<ssize_t>(want)
            && std::memcmp(m_chunk.data(), bytes.data() + done, want) == 0;
        done += want;
    }
    ok = ok && ::read(fd, m_chunk.data(), 1) == 0;
    hashing.join();
    ::close(fd);
    return ok && digest.size() == 64;
}

} // namespace bench
