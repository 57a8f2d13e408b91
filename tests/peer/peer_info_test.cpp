/*
 * Checks that a peer's client name and own-family flag follow from the id set last, and that Clear
 * brings back the all-zero id, the empty name and the false flag.
 */
#include "kernel/peer/peer_info.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vlk {
namespace {

// The literal has to supply all 20 bytes of an id, because only a bare pointer is passed on,
// without a length.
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

}  // namespace
}  // namespace vlk
