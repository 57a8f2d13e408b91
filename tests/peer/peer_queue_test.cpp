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
            EXPECT_EQ(taken->port, row.port);
        }
    }
}

}  // namespace
}  // namespace vlk
