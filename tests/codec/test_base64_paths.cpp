// Every vector path of the strict decoder gives the scalar path's answer on every text:
// the same size and bytes for a valid one, none for an invalid one, and no write past
// the room the decoder asks for (the sanitizer builds see that).

#include "codec/base64.hpp"
#include "codec/base64_paths.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using codec::Base64Path;

struct Decoded {
    std::optional<std::vector<std::uint8_t>> bytes;
    bool operator==(Decoded const&) const = default;
};

Decoded decode_on(Base64Path path, std::string const& text)
{
    // Exactly the room asked for, on the heap, so that a write past it is reported.
    std::vector<std::uint8_t> out(codec::base64_decode_capacity(text.size()));
    auto const size = codec::decode_base64_strict_on(path, text, out.data());
    if (!size)
        return {};
    out.resize(*size);
    return { std::move(out) };
}

std::string encoded(std::size_t size)
{
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 151 + size * 7 + 3);
    return codec::encode_base64(bytes);
}

void expect_all_paths_agree(std::string const& text, std::string const& label)
{
    Decoded const scalar = decode_on(Base64Path::scalar, text);
    for (Base64Path path : codec::base64_paths_available())
        EXPECT_EQ(decode_on(path, text), scalar) << codec::base64_path_name(path) << ": " << label;
}

TEST(Base64Paths, this_cpu_runs_the_scalar_path_first)
{
    ASSERT_FALSE(codec::base64_paths_available().empty());
    EXPECT_EQ(codec::base64_paths_available().front(), Base64Path::scalar);
}

TEST(Base64Paths, valid_texts_of_every_length_around_each_chunk_decode_alike)
{
    // Lengths around the 16-, 32- and 64-symbol chunks and their multiples, so that
    // each kernel stops at every offset and the scalar loop takes over there.
    for (std::size_t size = 0; size <= 400; ++size) {
        auto const text = encoded(size);
        Decoded const scalar = decode_on(Base64Path::scalar, text);
        ASSERT_TRUE(scalar.bytes) << size;
        expect_all_paths_agree(text, "bytes " + std::to_string(size));
    }
}

TEST(Base64Paths, every_byte_value_in_every_position_of_a_chunk_is_judged_alike)
{
    // 200 symbols: the first 64 lie in each kernel's first chunk, the last block is
    // the scalar tail's.
    auto const text = encoded(150);
    for (std::size_t position = 0; position < text.size(); position += position < 70 ? 1 : 13) {
        for (int value = 0; value < 256; ++value) {
            auto changed = text;
            changed[position] = static_cast<char>(value);
            expect_all_paths_agree(changed, "position " + std::to_string(position) + " byte " + std::to_string(value));
        }
    }
}

TEST(Base64Paths, the_same_invalid_texts_are_refused_on_every_path)
{
    auto const body = encoded(96); // 128 symbols, no padding
    std::string const refused[] = {
        body + "YQ",
        body + "YR==",
        body + "YWJ=",
        body + "Y===",
        body.substr(0, 60) + "====" + body.substr(64),
        body.substr(0, 40) + "YQ==" + body.substr(44),
        body.substr(0, 31) + " " + body.substr(32),
        body.substr(0, 100) + "-_" + body.substr(102),
        body.substr(0, 127) + "\n",
        body.substr(0, 5) + "\x80" + body.substr(6),
        body.substr(0, 70) + "\xff" + body.substr(71),
    };
    for (auto const& text : refused) {
        ASSERT_FALSE(decode_on(Base64Path::scalar, text).bytes) << text;
        expect_all_paths_agree(text, text);
    }
}

} // namespace
