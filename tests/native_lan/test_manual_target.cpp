/*
 * Checks how a typed address is turned into four octets and an optional port, using one table of
 * inputs and expected results. Only private IPv4 addresses in plain dotted decimal are accepted,
 * and everything else must give an empty result instead of a corrected one. The parser is a plain
 * function without shared state, so the cases are independent and their order does not matter.
 */
#include "core/native_lan/native_lan.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using core::lan::ManualTarget;
using core::lan::parse_manual_target;

// An empty expected value means the text must be refused.
struct Case {
    std::string address;
    std::optional<ManualTarget> expected;
};

// Without a port argument the target's port stays empty, which is not the same as port 0; an
// address with port 0 is refused.
ManualTarget target(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::optional<std::uint16_t> port = {})
{
    return ManualTarget { { a, b, c, d }, port };
}

// Leading zeros are treated differently on the two sides of the colon: port 00080 is read as 80,
// but an octet such as 020 is refused.
TEST(ManualTargetRule, accepts_only_canonical_private_ipv4_with_an_optional_port)
{
    using namespace std::string_literals;
    Case const cases[] = {
        { "192.168.1.20", target(192, 168, 1, 20) },
        { "192.168.1.20:9100", target(192, 168, 1, 20, 9100) },
        { "10.0.0.1:00080", target(10, 0, 0, 1, 80) },
        { "10.255.255.255", target(10, 255, 255, 255) },
        { "172.16.0.1", target(172, 16, 0, 1) },
        { "172.31.255.255", target(172, 31, 255, 255) },
        { "192.168.0.0", target(192, 168, 0, 0) },
        { "192.168.100.100:65535", target(192, 168, 100, 100, 65535) }, // 21 bytes
        { "10.0.0.1:1", target(10, 0, 0, 1, 1) },
        // Ranges' edges and special addresses.
        { "172.15.255.255", std::nullopt },
        { "172.32.0.1", std::nullopt },
        { "192.167.1.1", std::nullopt },
        { "192.169.1.1", std::nullopt },
        { "11.0.0.1", std::nullopt },
        { "8.8.8.8", std::nullopt },
        { "169.254.1.1", std::nullopt },
        { "127.0.0.1", std::nullopt },
        { "0.0.0.0", std::nullopt },
        { "255.255.255.255", std::nullopt },
        { "100.64.0.1", std::nullopt },
        { "224.0.0.1", std::nullopt },
        // Ports.
        { "192.168.1.20:0", std::nullopt },
        { "192.168.1.20:00000", std::nullopt },
        { "192.168.1.20:", std::nullopt },
        { "192.168.1.20:65536", std::nullopt },
        { "10.0.0.1:4294967376", std::nullopt }, // 2^32 + 80 must not wrap to 80
        { "10.0.0.1:+80", std::nullopt },
        { "10.0.0.1:-1", std::nullopt },
        { "10.0.0.1:8O", std::nullopt },
        { "10.0.0.1:\xEF\xBC\x98\xEF\xBC\x90", std::nullopt }, // fullwidth 80
        { "10.0.0.1::80", std::nullopt },
        { "192.168.100.100:065535", std::nullopt }, // 22 bytes, refused before parsing
        { "192.168.100.100:0655350", std::nullopt },
        // Host forms other than canonical dotted decimal.
        { "192.168.1.020", std::nullopt },
        { "010.0.0.1", std::nullopt },
        { "10.00.0.1", std::nullopt },
        { "192.168.1", std::nullopt },
        { "192.168.1.2.3", std::nullopt },
        { "10.1", std::nullopt },
        { "167772161", std::nullopt },
        { "0xa.0.0.1", std::nullopt },
        { "0x0a000001", std::nullopt },
        { "10.0.0.256", std::nullopt },
        { "10.0.0.", std::nullopt },
        { ".10.0.0.1", std::nullopt },
        { "10..0.1", std::nullopt },
        { "10.0.0.1.", std::nullopt },
        // White space, NUL and other bytes.
        { "", std::nullopt },
        { " 192.168.1.20", std::nullopt },
        { "192.168.1.20 ", std::nullopt },
        { "\t10.0.0.1", std::nullopt },
        { "10.0.0.1\n", std::nullopt },
        { "10.0.0.1 :80", std::nullopt },
        { "10.0.0.1\0"s, std::nullopt },
        { "10.0.0.1:80\0"s, std::nullopt },
        { "10.0.\xEF\xBC\x90.1", std::nullopt },
        // IPv6 forms and names.
        { "::1", std::nullopt },
        { "fe80::1", std::nullopt },
        { "[fe80::1]:80", std::nullopt },
        { "::ffff:10.0.0.1", std::nullopt },
        { "[10.0.0.1]:80", std::nullopt },
        { "localhost", std::nullopt },
        { "printer.local:9100", std::nullopt },
        { "10.0.0.1.nip.io", std::nullopt },
    };
    // The byte count in the message tells apart inputs that look alike when printed, such as one
    // ending in NUL.
    for (auto const& c : cases)
        EXPECT_EQ(parse_manual_target(c.address), c.expected) << '"' << c.address << '"' << " (" << c.address.size() << " bytes)";
}

} // namespace
