#include "core/native_print_ios/print_document.hpp"

#include "core/codec/base64.hpp"
#include "core/codec/sha256.hpp"
#include "core/handoff/pdf_end.hpp"
#include "core/native_print_ios/print_wire.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace core {

namespace {

// Whole blocks of Base64, so that every slice but the last decodes on its own.
constexpr std::size_t slice_chars = std::size_t { 4 } << 20;

// Hashes what the decoder has published so far, until it says it is done.
class SliceHasher {
public:
    explicit SliceHasher(std::vector<std::uint8_t> const& buffer)
        : m_buffer(buffer)
        , m_thread([this] { run(); })
    {
    }
    ~SliceHasher() { finish(); }

    void publish(std::size_t decoded)
    {
        {
            std::lock_guard lock(m_mutex);
            m_decoded = decoded;
        }
        m_changed.notify_one();
    }

    std::string finish()
    {
        if (m_thread.joinable()) {
            {
                std::lock_guard lock(m_mutex);
                m_done = true;
            }
            m_changed.notify_one();
            m_thread.join();
        }
        return codec::hex_lower(m_digest);
    }

private:
    void run()
    {
        std::size_t hashed = 0;
        for (;;) {
            std::size_t decoded = 0;
            bool done = false;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [&] { return m_decoded > hashed || m_done; });
                decoded = m_decoded;
                done = m_done;
            }
            m_stream.update(std::span(m_buffer.data() + hashed, decoded - hashed));
            hashed = decoded;
            if (done)
                break;
        }
        m_digest = m_stream.finish();
    }

    std::vector<std::uint8_t> const& m_buffer;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_decoded = 0;
    bool m_done = false;
    codec::Sha256Stream m_stream; // built here: only the calling thread may fail
    codec::Sha256Digest m_digest {};
    std::thread m_thread;
};

} // namespace

std::optional<std::string> decode_print_document(std::string_view base64, std::vector<std::uint8_t>& buffer)
{
    if (base64.empty() || base64.size() > print_limits::max_base64_bytes || base64.size() % 4 != 0)
        return std::nullopt;
    buffer.resize(codec::base64_decode_capacity(base64.size()));
    std::size_t size = 0;
    std::string digest;
    {
        SliceHasher hasher(buffer);
        for (std::size_t at = 0; at < base64.size(); at += slice_chars) {
            auto const slice = base64.substr(at, slice_chars);
            auto decoded = codec::decode_base64_strict(slice, buffer.data() + size);
            // Only the last slice may end in padding.
            bool const last = at + slice.size() == base64.size();
            if (!decoded || (!last && *decoded != slice.size() / 4 * 3))
                return std::nullopt;
            size += *decoded;
            hasher.publish(size);
        }
        // The strict decoder refuses every text that would not encode back the same.
        if (size == 0 || size > print_limits::max_bytes || !handoff::is_handoff_pdf(std::span(buffer.data(), size)))
            return std::nullopt;
        digest = hasher.finish();
    }
    buffer.resize(size); // the hasher has let go of it
    return digest;
}

} // namespace core
