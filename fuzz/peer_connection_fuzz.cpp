// Arbitrary bytes from a remote peer through a whole connection's receive parser: the staged
// handshake with its peer-id checks, framing (with long messages streamed past), every message
// handler, the upload side's request checks and peer lists feeding the address queue. The
// input is fed in pieces whose sizes come from its first byte, so messages split across reads
// are exercised too. After each piece the connection holds at most an unfinished message, never
// more than its receive floor.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "kernel/peer/connection_manager.h"
#include "kernel/peer/peer_connection.h"
#include "support/fake_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // A running task with no files: every call answers at once, nothing is logged.
    vlk::test::FakeHost host;
    vlk::ConnectionManager manager(host);
    auto connection = std::make_unique<vlk::PeerConnection>(manager, host);
    connection->StartIncoming(std::make_unique<vlk::ConnectionSocket>());
    const size_t piece = size_t{data[0]} + 1;
    for (size_t at = 1; at < size && connection->IsRunning(); at += piece) {
        const size_t length = std::min(piece, size - at);
        connection->Receive(vlk::WireBytes(data + at, length));
        const vlk::ConnectionSocket& socket = *connection->socket();
        if (socket.receive_buffer().length() > socket.receive_floor()) std::abort();
    }
    return 0;
}
