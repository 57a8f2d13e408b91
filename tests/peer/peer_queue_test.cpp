#include "kernel/peer/peer_queue.h"

#include <gtest/gtest.h>

#include <string>

namespace vlk {
namespace {

// Ports below 1024 are system services: an offered address on one is refused unless the
// setting allows it, and ports outside 1..65535 never enter the queue.
TEST(PeerQueue, RefusesPrivilegedAndImpossiblePorts) {
    const struct {
        int port;
        bool queued;          // by default
        bool queued_allowed;  // with allow_privileged_ports
    } rows[] = {
        {22, false, true},     {25, false, true},     {80, false, true},   {110, false, true},
        {143, false, true},    {1, false, true},      {1023, false, true}, {1024, true, true},
        {6881, true, true},    {65535, true, true},   {0, false, false},   {-1, false, false},
        {65536, false, false}, {70000, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.port);
        PeerQueue refusing;
        EXPECT_EQ(refusing.Add("10.0.0.1", row.port, std::nullopt), row.queued);
        EXPECT_EQ(refusing.Size(), row.queued ? 1u : 0u);

        PeerQueue allowing;
        allowing.SetAllowPrivilegedPorts(true);
        EXPECT_EQ(allowing.Add("10.0.0.1", row.port, std::nullopt), row.queued_allowed);
        const std::optional<PeerQueueEntry> taken = allowing.TakeDue(0);
        EXPECT_EQ(taken.has_value(), row.queued_allowed);
        if (taken) {
            EXPECT_EQ(taken->address.port(), row.port);
        }
    }
}

// An address keeps its history in the list: failures run the back-off down to the drop, and an
// offer after the drop continues it (one attempt, due 60 s after the last failure) instead of
// starting over; a made connection clears it; a banned address is refused.
TEST(PeerQueue, KeepsEachAddressHistory) {
    PeerQueue queue;
    queue.SetMaxAttempts(3);
    const PeerAddress address = *PeerAddress::Parse("10.0.0.1", 6881);
    ASSERT_TRUE(queue.Add(address, std::nullopt, PeerSource::kTracker));
    EXPECT_FALSE(queue.Add("10.0.0.1", 6881, std::nullopt, PeerSource::kExchange));
    double now = 0;
    for (const double delay : {40.0, 60.0, 0.0}) {
        std::optional<PeerQueueEntry> taken = queue.TakeDue(now);
        ASSERT_TRUE(taken);
        EXPECT_EQ(taken->source, PeerSource::kTracker);
        EXPECT_FALSE(queue.Add(address, std::nullopt));  // being dialled
        now += 1;
        queue.Return(*taken, now);
        if (delay == 0) break;
        EXPECT_FALSE(queue.TakeDue(now + delay - 1));
        now += delay;
    }
    EXPECT_EQ(queue.Size(), 0u);
    EXPECT_EQ(queue.Find(address)->failures, 3);

    ASSERT_TRUE(queue.Add(address, std::nullopt, PeerSource::kHost));
    EXPECT_FALSE(queue.TakeDue(now + 59));
    std::optional<PeerQueueEntry> again = queue.TakeDue(now + 60);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->source, PeerSource::kTracker);  // the first source stays
    queue.Closed(address, true, true);
    EXPECT_EQ(queue.Find(address)->failures, 0);
    EXPECT_TRUE(queue.Find(address)->seed);
    ASSERT_TRUE(queue.Add(address, std::nullopt));
    EXPECT_TRUE(queue.TakeDue(now));

    const PeerAddress other = *PeerAddress::Parse("10.0.0.2", 6881);
    ASSERT_TRUE(queue.Add(other, std::nullopt));
    queue.Ban(other);
    EXPECT_EQ(queue.Size(), 0u);
    EXPECT_FALSE(queue.Add(other, std::nullopt));
    queue.Clear();
    EXPECT_EQ(queue.Find(address), nullptr);
}

// The waiting entries stay within kMaxEntries, and the remembered ones within kMaxKnown: the
// longest-dropped one is forgotten for a newcomer.
TEST(PeerQueue, StaysWithinItsBounds) {
    PeerQueue queue;
    queue.SetMaxAttempts(1);
    const auto nth = [](size_t i) {
        return PeerAddress::FromIpv4(0x0A000000 + static_cast<uint32_t>(i), 6881);
    };
    for (size_t i = 0; i < PeerQueue::kMaxKnown; ++i) {
        ASSERT_TRUE(queue.Add(nth(i), std::nullopt));
        if (queue.Size() == PeerQueue::kMaxEntries) {
            EXPECT_FALSE(queue.Add(nth(PeerQueue::kMaxKnown + 1), std::nullopt));
            while (std::optional<PeerQueueEntry> taken = queue.TakeDue(0)) queue.Return(*taken, 0);
        }
    }
    EXPECT_EQ(queue.Size(), 0u);
    ASSERT_TRUE(queue.Add(nth(PeerQueue::kMaxKnown), std::nullopt));
    EXPECT_EQ(queue.Find(nth(0)), nullptr);
    EXPECT_NE(queue.Find(nth(1)), nullptr);
}

}  // namespace
}  // namespace vlk
