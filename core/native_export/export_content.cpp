#include "core/native_export/export_content.hpp"

#include "codec/base64.hpp"
#include "codec/sha256.hpp"
#include "codec/sliced_decode.hpp"
#include "codec/utf8.hpp"
#include "core/broker_kit/document_limits.hpp"
#include "core/broker_kit/pdf_end.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace core::exporting {

namespace {

constexpr std::size_t utf8_carry_room = 3;
constexpr std::size_t pdf_head = 5;
constexpr std::size_t pdf_window = 1024;

bool is_continuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

// The bytes from the last sequence start among the final three, which may belong to
// a sequence that the next piece completes. Splitting before a sequence start keeps
// the validity of the whole equal to that of its parts.
std::size_t utf8_carry(std::span<std::uint8_t const> bytes)
{
    auto const look = std::min(bytes.size(), utf8_carry_room);
    for (std::size_t back = 1; back <= look; ++back)
        if (!is_continuation(bytes[bytes.size() - back]))
            return back;
    return 0;
}

// The PDF rule needs only the first bytes and the last window; a document no
// longer than both together is kept whole.
class PdfEnds {
public:
    void add(std::span<std::uint8_t const> bytes)
    {
        auto const to_head = std::min(pdf_head - m_head_size, bytes.size());
        std::memcpy(m_head.data() + m_head_size, bytes.data(), to_head);
        m_head_size += to_head;
        auto const keep = pdf_head + pdf_window;
        if (bytes.size() >= keep) {
            m_tail.assign(bytes.end() - static_cast<std::ptrdiff_t>(keep), bytes.end());
            return;
        }
        m_tail.insert(m_tail.end(), bytes.begin(), bytes.end());
        if (m_tail.size() > keep)
            m_tail.erase(m_tail.begin(), m_tail.end() - static_cast<std::ptrdiff_t>(keep));
    }

    bool holds_pdf(std::uint64_t total) const
    {
        if (total <= pdf_head + pdf_window)
            return broker_kit::is_handoff_pdf(m_tail);
        std::vector<std::uint8_t> ends(m_head.begin(), m_head.end());
        ends.insert(ends.end(), m_tail.end() - static_cast<std::ptrdiff_t>(pdf_window), m_tail.end());
        return broker_kit::is_handoff_pdf(ends);
    }

private:
    std::array<std::uint8_t, pdf_head> m_head {};
    std::size_t m_head_size = 0;
    std::vector<std::uint8_t> m_tail;
};

} // namespace

std::expected<PreparedContent, ExportError> check_export_content(std::string_view content_base64, DocumentKind kind)
{
    auto const refuse = std::unexpected(export_error(ExportErrorCode::invalidRequest));
    if (content_base64.empty() || content_base64.size() > broker_kit::max_document_base64)
        return refuse;

    // The slices go round a ring that stays in cache, and the whole document is never
    // held decoded. A CSV slice is checked after the carry of the one before it.
    constexpr std::size_t ring_slots = 4;
    auto const room = std::make_unique_for_overwrite<std::uint8_t[]>(codec::sliced_decode_ring_room(ring_slots));
    std::unique_ptr<std::uint8_t[]> text_room;
    if (kind == DocumentKind::csv)
        text_room = std::make_unique_for_overwrite<std::uint8_t[]>(utf8_carry_room + codec::slice_characters / 4 * 3);
    PdfEnds pdf_ends;
    std::size_t carried = 0;
    std::uint64_t total = 0;
    std::size_t slices_left = (content_base64.size() + codec::slice_characters - 1) / codec::slice_characters;
    auto const decoded = codec::decode_in_slices(content_base64, std::span(room.get(), codec::sliced_decode_ring_room(ring_slots)),
        [&](std::span<std::uint8_t const> bytes) {
            bool const last = --slices_left == 0;
            total += bytes.size();
            if (total > broker_kit::max_document_bytes)
                return false;
            if (kind == DocumentKind::pdf) {
                pdf_ends.add(bytes);
                return true;
            }
            if (std::memchr(bytes.data(), 0, bytes.size()))
                return false;
            std::memcpy(text_room.get() + carried, bytes.data(), bytes.size());
            std::span<std::uint8_t const> const text(text_room.get(), carried + bytes.size());
            auto const keep = last ? 0 : utf8_carry(text);
            if (!codec::is_valid_utf8(text.first(text.size() - keep)))
                return false;
            std::memmove(text_room.get(), text.data() + text.size() - keep, keep);
            carried = keep;
            return true;
        });
    if (!decoded || total == 0 || (kind == DocumentKind::pdf && !pdf_ends.holds_pdf(total)))
        return refuse;
    return PreparedContent { total, codec::hex_lower(decoded->sha256) };
}

} // namespace core::exporting
