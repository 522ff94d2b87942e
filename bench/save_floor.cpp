/*
 * Builds commit payloads and runs their document through three reference roads: decode and hash
 * alone, a durable save with read-back, and a plain save. A payload from delivered_commit goes in,
 * document_text_of cuts the Base64 out of it, and the codec decodes into a buffer that the floor
 * object owns and reuses between calls. SaveFloor passes the work to its single worker thread and
 * blocks for the answer. PeerSave keeps only its folder and parses the whole JSON instead.
 */
#include "bench/save_floor.hpp"

#include "codec/base64.hpp"
#include "codec/base64_paths.hpp"
#include "codec/sha256.hpp"
#include "core/broker_kit/document_limits.hpp"
#include "core/native_files/native_files.hpp"
#include "framework/ipc_protocol.hpp"

#include <asio/post.hpp>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <initializer_list>
#include <unistd.h>

namespace bench {

namespace {

framework::JsonPayload deliver(std::initializer_list<std::string_view> pieces)
{
    // Content-Length is declared in the head, before any byte is written, so the pieces are summed
    // first and copied in a second pass.
    std::size_t length = 0;
    for (auto piece : pieces)
        length += piece.size();
    framework::Headers const headers { { "Content-Type", "application/json" },
        { "Content-Length", std::to_string(length) } };
    framework::IpcBody body(framework::IpcRequestHead { "POST", "/native_commit_save", &headers, {} });
    for (auto piece : pieces) {
        // A piece may be larger than the space offered at one time: copy what fits, report it,
        // then ask for space again.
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

// The result is a view into `payload`, which must outlive it. In {"contentBase64":"QUFB"} the key
// is found at 1 and is 17 characters long, so the text opens at 18, the closing quote is at 22 and
// four characters come back. A missing key, a missing closing quote and an empty text all give an
// empty view.
std::string_view document_text_of(std::string_view payload)
{
    constexpr std::string_view key = R"("contentBase64":")";
    auto const start = payload.find(key);
    if (start == std::string_view::npos)
        return {};
    auto const open = start + key.size();
    auto const end = payload.find('"', open);
    return end == std::string_view::npos ? std::string_view {} : payload.substr(open, end - open);
}

// Filling the room with ones touches its pages here, so that the first check doesn't pay for
// faulting them in.
DocumentFloor::DocumentFloor(Room room)
    : m_room(room)
    , m_room_bytes(codec::sliced_decode_ring_room(4), 1)
{
}

std::optional<codec::DecodedDigest> DocumentFloor::check(std::string_view base64)
{
    return check(base64, [](std::span<std::uint8_t const>) { return true; });
}

// In whole mode the buffer only grows: a shorter document after a long one reuses the larger room.
// In ring mode it keeps its first size whatever the document's length.
std::optional<codec::DecodedDigest> DocumentFloor::check(std::string_view base64, codec::SliceTaker const& take)
{
    // A kept document's buffer is made once and reused, touched already.
    if (m_room == Room::whole && m_room_bytes.size() < codec::base64_decode_capacity(base64.size()))
        m_room_bytes.resize(codec::base64_decode_capacity(base64.size()), 1);
    auto checked = codec::decode_in_slices(base64, m_room_bytes, take);
    if (!checked)
        return std::nullopt;
    return *checked;
}

std::optional<codec::DecodedDigest> DocumentFloor::check_payload(std::string_view payload)
{
    auto const text = document_text_of(payload);
    return text.empty() ? std::nullopt : check(text);
}

SaveFloor::SaveFloor(std::filesystem::path folder)
    : m_folder(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    // Touched once, as the command's scratch memory is after its first save.
    , m_decoded(codec::base64_decode_capacity(core::broker_kit::max_document_base64), 1)
    , m_chunk(core::files::file_limits::read_back_chunk_bytes, 1)
{
    if (m_folder < 0)
        std::abort();
}

SaveFloor::~SaveFloor() { ::close(m_folder); }

// The job holds `saved` and `name` by reference, which works only because this call waits for the
// future before it returns. The payload is moved into the job instead, so its life ends with the
// job.
bool SaveFloor::save(framework::JsonPayload payload, std::string const& name)
{
    std::promise<bool> saved;
    asio::post(m_worker, [&, payload = std::move(payload)] { saved.set_value(save_here(payload, name)); });
    return saved.get_future().get();
}

bool SaveFloor::save_here(framework::JsonPayload const& payload, std::string const& name)
{
    auto const content = document_text_of(payload.text);
    if (content.empty())
        return false;

    // The file has no name until linkat, so a failure before that leaves nothing in the folder. It
    // is opened for reading too, because the read-back uses the same descriptor.
    int const fd = ::openat(m_folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    off_t written = 0;
    codec::SlicedDecode decoding(m_decoded);
    auto const size = decoding.decode(content, [&](std::span<std::uint8_t const> slice) {
        // A short write counts as a failure, and `written` then stays at the end of the last
        // complete slice.
        if (::write(fd, slice.data(), slice.size()) != static_cast<ssize_t>(slice.size()))
            return false;
        // Start the write-back now, so that the flush finds little left to do.
        ::sync_file_range(fd, written, static_cast<off_t>(slice.size()), SYNC_FILE_RANGE_WRITE);
        written += static_cast<off_t>(slice.size());
        return true;
    });
    // Linking through /proc gives the open file a name. The contents are flushed before the link
    // and the folder after it, so the name never becomes durable ahead of the data. linkat doesn't
    // replace an existing file, so each save needs an unused name.
    std::string const self = "/proc/self/fd/" + std::to_string(fd);
    bool ok = size && ::fsync(fd) == 0
        && ::linkat(AT_FDCWD, self.c_str(), m_folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0 && ::fsync(m_folder) == 0;
    // A failed decode gives an empty span here, and `ok` is already false.
    std::span<std::uint8_t const> const bytes(m_decoded.data(), size.value_or(0));
    for (std::size_t done = 0; ok && done < bytes.size();) {
        std::size_t const want = std::min(m_chunk.size(), bytes.size() - done);
        ok = ::pread(fd, m_chunk.data(), want, static_cast<off_t>(done)) == static_cast<ssize_t>(want)
            && std::memcmp(m_chunk.data(), bytes.data() + done, want) == 0;
        done += want;
    }
    // Reading one byte past the end must give zero, which shows the file is no longer than the
    // document.
    ok = ok && ::pread(fd, m_chunk.data(), 1, static_cast<off_t>(bytes.size())) == 0;
    ::close(fd);
    if (!ok)
        return false;
    auto const digest = codec::hex_lower(decoding.digest());
    return digest.size() == 64;
}

PeerSave::PeerSave(std::filesystem::path folder)
    : m_folder(std::move(folder))
{
}

bool PeerSave::save(framework::JsonPayload const& payload, std::string const& name)
{
    // With exceptions turned off, malformed JSON gives a discarded value, which fails the
    // is_object test below.
    auto const args = nlohmann::json::parse(payload.text, nullptr, false);
    if (!args.is_object() || !args.contains("contentBase64") || !args["contentBase64"].is_string())
        return false;
    auto const& content = args["contentBase64"].get_ref<std::string const&>();
    std::vector<std::uint8_t> bytes(codec::base64_decode_capacity(content.size()));
    auto const size = codec::decode_base64_strict_on(codec::Base64Path::scalar, content, bytes.data());
    if (!size)
        return false;
    bytes.resize(*size);
    auto const digest = codec::sha256_hex(bytes);
    // O_EXCL makes the open fail when a ".part" file of this name is already there. The final
    // rename, unlike linkat, replaces an existing target.
    auto const temporary = m_folder / (name + ".part");
    int const fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = true;
    for (std::size_t done = 0; ok && done < bytes.size();) {
        // A short write is accepted here: `done` moves on by what was written and the loop offers
        // the rest.
        auto const wrote = ::write(fd, bytes.data() + done, std::min<std::size_t>(bytes.size() - done, 65536));
        ok = wrote > 0;
        done += ok ? static_cast<std::size_t>(wrote) : 0;
    }
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    std::error_code error;
    std::filesystem::rename(temporary, m_folder / name, error);
    return ok && !error && digest.size() == 64;
}

} // namespace bench
