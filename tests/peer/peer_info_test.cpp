#include "kernel/peer/peer_info.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace vlk {
namespace {

PeerId IdOf(const char* text20) {
    return PeerId::FromBytes(reinterpret_cast<const uint8_t*>(text20));
}

TEST(PeerInfo, KeepsTheIdentityOfTheLastIdUntilCleared) {
    PeerInfo info;
    EXPECT_TRUE(info.peer_id().IsZero());
    EXPECT_TRUE(info.HasPeerId(PeerId{}));
    EXPECT_EQ(info.ClientName(), "");
    EXPECT_FALSE(info.IsOwnFamily());

    info.SetPeerId(IdOf("*QLN065-abcdefghijkl"), 1);
    EXPECT_EQ(info.ClientName(), "*Quillon 0.6.5");
    EXPECT_TRUE(info.IsOwnFamily());
    EXPECT_TRUE(info.HasPeerId(IdOf("*QLN065-abcdefghijkl")));
    EXPECT_FALSE(info.HasPeerId(PeerId{}));

    // A tracker-supplied id first, then the handshake's: the later one decides.
    info.SetPeerId(IdOf("-LT2090-abcdefghijkl"), 0);
    EXPECT_EQ(info.ClientName(), "LibTorrent 2.0.9.0");
    EXPECT_FALSE(info.IsOwnFamily());

    info.Clear();
    EXPECT_TRUE(info.peer_id().IsZero());
    EXPECT_EQ(info.ClientName(), "");
    EXPECT_FALSE(info.IsOwnFamily());
}

TEST(PeerInfo, ReadersNeverSeeATornName) {
    // The servicing thread sets ids while the statistics read: each name read is a whole one.
    PeerInfo info;
    const PeerId own = IdOf("*QLN065-abcdefghijkl");
    const PeerId other = IdOf("-AZ2304-abcdefghijkl");
    info.SetPeerId(own, 1);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) info.SetPeerId(i % 2 == 0 ? other : own, 1);
        done = true;
    });
    while (!done) {
        const std::string name = info.ClientName();
        EXPECT_TRUE(name == "*Quillon 0.6.5" || name == "Azureus 2.3.0.4") << name;
    }
    writer.join();
    EXPECT_EQ(info.ClientName(), "*Quillon 0.6.5");
}

}  // namespace
}  // namespace vlk
