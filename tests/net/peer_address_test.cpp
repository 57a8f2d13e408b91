/*
 * Checks PeerAddress as a value: built from text, from an IPv4 number or from a sockaddr, it must
 * describe the same address and port whichever way it came in. The tests share no state and open
 * no sockets. Text parsing is checked first against a table, and the later tests use Parse to make
 * their inputs and expected values, so a parsing fault can show up in them too.
 */
#include "kernel/net/peer_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <set>
#include <string>
#include <unordered_set>

namespace vlk {
namespace {

// Text in, text out: what is read, its family, and how it is written back (shortest form).
TEST(PeerAddress, ParsesAndFormatsText) {
    const struct {
        const char* text;
        // When this is false the loop stops after checking that parsing failed, so the family and
        // formatted text of such a row are just fillers.
        bool parsed;
        PeerAddress::Family family;
        const char* formatted;
    } rows[] = {
        {"1.2.3.4", true, PeerAddress::Family::kIpv4, "1.2.3.4"},
        {"127.0.0.1", true, PeerAddress::Family::kIpv4, "127.0.0.1"},
        {"255.255.255.255", true, PeerAddress::Family::kIpv4, "255.255.255.255"},
        {"0.0.0.0", true, PeerAddress::Family::kIpv4, "0.0.0.0"},
        {"::1", true, PeerAddress::Family::kIpv6, "::1"},
        {"2001:0db8:0000:0000:0000:0000:0000:0007", true, PeerAddress::Family::kIpv6,
         "2001:db8::7"},
        {"::ffff:10.0.0.1", true, PeerAddress::Family::kIpv6, "::ffff:10.0.0.1"},
        {"", false, {}, ""},
        {"1.2.3", false, {}, ""},
        {"1.2.3.256", false, {}, ""},
        {"0x7f.0.0.1", false, {}, ""},
        {"localhost", false, {}, ""},
        {"1.2.3.4:80", false, {}, ""},
        {"::1::2", false, {}, ""},
        {"1:2:3:4:5:6:7:8:9", false, {}, ""},
        {"fe80::1%eth0", false, {}, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const std::optional<PeerAddress> address = PeerAddress::Parse(row.text, 6881);
        ASSERT_EQ(address.has_value(), row.parsed);
        if (!address) continue;
        EXPECT_EQ(address->family(), row.family);
        EXPECT_EQ(address->port(), 6881);
        EXPECT_EQ(address->IpText(), row.formatted);
        // Formatting must lose nothing: the long 2001:0db8 row comes back as 2001:db8::7, and
        // parsing that short form has to give an equal address.
        EXPECT_EQ(PeerAddress::Parse(address->IpText(), 6881), address);
    }
    // The port argument is wider than 16 bits, so both neighbours of the range 0 to 65535 must be
    // refused; cut to 16 bits, 65536 would become port 0.
    EXPECT_FALSE(PeerAddress::Parse("1.2.3.4", -1));
    EXPECT_FALSE(PeerAddress::Parse("1.2.3.4", 65536));
    EXPECT_EQ(PeerAddress::Parse("1.2.3.4", 65535)->port(), 65535);
}

// The compact form's number and the parsed text are one address; only IPv4 has such a number.
TEST(PeerAddress, Ipv4NumberMatchesText) {
    // The number is in host order with the first octet highest: 0A, 00, 01, 02 reads as 10.0.1.2.
    const PeerAddress from_number = PeerAddress::FromIpv4(0x0A000102, 51413);
    EXPECT_EQ(from_number, PeerAddress::Parse("10.0.1.2", 51413));
    EXPECT_EQ(from_number.Ipv4HostOrder(), 0x0A000102u);
    EXPECT_EQ(PeerAddress::Parse("::1", 1)->Ipv4HostOrder(), 0u);
}

// Through sockaddr_storage and back, for both families, with the port in network order.
TEST(PeerAddress, RoundTripsThroughSockaddr) {
    for (const char* text : {"192.168.7.9", "::1", "2001:db8::7"}) {
        SCOPED_TRACE(text);
        const PeerAddress address = *PeerAddress::Parse(text, 6882);
        sockaddr_storage storage{};
        const socklen_t length = address.ToSockaddr(storage);
        if (address.IsIpv4()) {
            ASSERT_EQ(length, sizeof(sockaddr_in));
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
            EXPECT_EQ(v4->sin_family, AF_INET);
            EXPECT_EQ(ntohs(v4->sin_port), 6882);
            EXPECT_EQ(ntohl(v4->sin_addr.s_addr), 0xC0A80709u);
        } else {
            ASSERT_EQ(length, sizeof(sockaddr_in6));
            EXPECT_EQ(storage.ss_family, AF_INET6);
        }
        EXPECT_EQ(PeerAddress::FromSockaddr(reinterpret_cast<const sockaddr*>(&storage), length),
                  address);
        // The storage still holds a valid family, so the length of 4, too short for either
        // sockaddr type, is what must cause the refusal.
        EXPECT_FALSE(PeerAddress::FromSockaddr(reinterpret_cast<const sockaddr*>(&storage), 4));
    }
    // Here the length is ample and only the family is unsupported.
    sockaddr_storage unix_family{};
    unix_family.ss_family = AF_UNIX;
    EXPECT_FALSE(PeerAddress::FromSockaddr(reinterpret_cast<const sockaddr*>(&unix_family),
                                           sizeof unix_family));
}

// Equality, order and hash see family, bytes and port; the host comparison leaves the port out.
TEST(PeerAddress, ComparesByFamilyBytesAndPort) {
    const PeerAddress a = *PeerAddress::Parse("10.0.0.1", 6881);
    const PeerAddress same = PeerAddress::FromIpv4(0x0A000001, 6881);
    const PeerAddress other_port = *PeerAddress::Parse("10.0.0.1", 6882);
    const PeerAddress other_host = *PeerAddress::Parse("10.0.0.2", 6881);
    // Another family, whatever its bytes.
    const PeerAddress v6 = *PeerAddress::Parse("::a00:1", 6881);
    EXPECT_EQ(a, same);
    EXPECT_NE(a, other_port);
    EXPECT_NE(a, other_host);
    EXPECT_NE(a, v6);
    EXPECT_TRUE(a.SameHost(other_port));
    EXPECT_FALSE(a.SameHost(other_host));
    EXPECT_FALSE(a.SameHost(v6));
    // Ports are equal, so the last byte decides, 1 before 2.
    EXPECT_LT(a, other_host);
    // Five entries leave four because a and same are equivalent; an order that ignored the port
    // would also merge other_port and leave three.
    const std::set<PeerAddress> ordered = {a, same, other_port, other_host, v6};
    EXPECT_EQ(ordered.size(), 4u);
    const std::unordered_set<PeerAddress, PeerAddressHash> hashed = {a, same, other_port,
                                                                     other_host, v6};
    EXPECT_EQ(hashed.size(), 4u);
    // Equal addresses must hash alike for unordered_set to find them; unequal ones may collide, so
    // no difference is asserted.
    EXPECT_EQ(PeerAddressHash{}(a), PeerAddressHash{}(same));
}

}  // namespace
}  // namespace vlk
