#include "kernel/peer/client_id.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace vlk {
namespace {

// A peer id that starts with prefix (its length given, so it may hold zero bytes), padded
// with '7' to 20 bytes.
PeerId IdStartingWith(const char* prefix, size_t length) {
    PeerId id;
    id.bytes.fill('7');
    std::memcpy(id.bytes.data(), prefix, length);
    return id;
}

TEST(IdentifyClient, NamesClientsByTheTable) {
    struct Row {
        std::string prefix;
        uint8_t extension_flag;
        const char* name;
        bool own_family;
    };
    const Row rows[] = {
        // This client family: '*' only when the sender set its last reserved byte.
        {"*QLN065-", 1, "*Quillon 0.6.5", true},
        {"*QLN065-", 0x05, "*Quillon 0.6.5", true},
        {"*QLN065-", 0, "Quillon 0.6.5", true},
        {"*QLN065x", 1, "N/A", false},
        // Common clients of today.
        {"-LT2090-", 1, "LibTorrent 2.0.9.0", false},
        {"-LT1216-", 0, "LibTorrent 1.2.1.6", false},
        {"-TR4060-", 0, "N/A", false},
        {"-UT3550-", 0, "N/A", false},
        {"-qB4620-", 0, "N/A", false},
        {"-DE211s-", 0, "N/A", false},
        {"A2-1-37-0-", 0, "ABC 2.-.1", false},
        {"M7-10-6--", 0, "N/A", false},
        // The rest of the table.
        {"-AZ2304-", 0, "Azureus 2.3.0.4", false},
        {"-AZ2304x", 0, "N/A", false},
        {"M3-4-2--", 0, "?Official 3.4.2", false},
        {"S58B----", 0, "TheSHAD0W's 5.8.B", false},
        {"U123-", 0, "UPnP 1.2.3", false},
        {"T03I-", 0, "BitTornado  0.3.I", false},
        {"A310-", 0, "ABC 3.1.0", false},
        {"XBT054d-", 0, "Torment B.T.054d", false},
        {"-BB1234-", 0, "BitBuddy 1.2.3.4", false},
        {"-MT1234-", 0, "MoonlightTorrent 1.2.3.4", false},
        {"-BX1234-", 0, "BitTorrent X 1.2.3.4", false},
        {"-CT1234-", 0, "CTorrent 1.2.3.4", false},
        {"-TS1234-", 0, "TorrentStorm 1.2.3.4", false},
        {"-TN1234-", 0, "TorrentDotNET 1.2.3.4", false},
        {"-SS1234-", 0, "SwarmScope 1.2.3.4", false},
        {"-XT1234-", 0, "XanTorrent 1.2.3.4", false},
        {"Plus12a", 0, "Plus", false},
        {"exbc0038", 0, "BitComet", false},
        {std::string("\x00\x02"
                     "BS",
                     4),
         0, "BitSpirit", false},
        {std::string("\x01\x02"
                     "BS",
                     4),
         0, "N/A", false},
        {std::string(20, '\0'), 0, "N/A", false},
        // A zero byte copied into the version ends the name, as in a C string.
        {std::string("-LT2\0"
                     "90-",
                     8),
         0, "LibTorrent 2.", false},
    };
    for (const Row& row : rows) {
        const ClientIdentity identity = IdentifyClient(
            IdStartingWith(row.prefix.data(), row.prefix.size()), row.extension_flag);
        EXPECT_EQ(identity.name, row.name) << row.prefix;
        EXPECT_EQ(identity.own_family, row.own_family) << row.prefix;
    }
}

}  // namespace
}  // namespace vlk
