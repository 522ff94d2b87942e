#pragma once

#include "framework/wipe.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vault {

using framework::wipe;

// An owned byte buffer that holds a secret and clears itself before its memory is
// released. It never grows: the capacity is fixed when it is made.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::span<std::uint8_t const> bytes, std::size_t extra_capacity = 0)
    {
        m_bytes.reserve(bytes.size() + extra_capacity);
        m_bytes.assign(bytes.begin(), bytes.end());
    }
    SecretBytes(SecretBytes&&) noexcept = default;
    SecretBytes& operator=(SecretBytes&& other) noexcept
    {
        if (this != &other) {
            wipe(m_bytes);
            m_bytes = std::move(other.m_bytes);
        }
        return *this;
    }
    ~SecretBytes() { wipe(m_bytes); }

    std::span<std::uint8_t const> bytes() const { return m_bytes; }
    std::string_view text() const { return { reinterpret_cast<char const*>(m_bytes.data()), m_bytes.size() }; }
    std::size_t size() const { return m_bytes.size(); }
    std::size_t capacity() const { return m_bytes.capacity(); }
    std::uint8_t const* data() const { return m_bytes.data(); }

private:
    std::vector<std::uint8_t> m_bytes;
};

// An owned text that holds a secret (a token, a record's JSON) and clears itself
// before its memory is released.
class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string_view text) { m_text.assign(text); }
    SecretText(SecretText&&) noexcept = default;
    SecretText& operator=(SecretText&& other) noexcept
    {
        if (this != &other) {
            wipe(m_text);
            m_text = std::move(other.m_text);
        }
        return *this;
    }
    ~SecretText() { wipe(m_text); }

    // Reserves before anything is written, so that the text is never reallocated
    // (and an old copy left behind) while it holds the secret.
    void reserve(std::size_t capacity) { m_text.reserve(capacity); }
    void append(std::string_view part) { m_text.append(part); }
    void push_back(char c) { m_text.push_back(c); }

    std::string_view view() const { return m_text; }
    std::size_t size() const { return m_text.size(); }
    std::size_t capacity() const { return m_text.capacity(); }
    bool operator==(std::string_view other) const { return m_text == other; }

private:
    std::string m_text;
};

} // namespace vault
