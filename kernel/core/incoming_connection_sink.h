#pragma once
// IncomingConnectionSink: what the context needs of a download task. The context accepts a
// connection, reads the first 48 handshake bytes and hands the socket to the task registered for
// the info hash; the bytes stay in the socket's receive buffer for the task's peer connection.

#include <memory>

#include "kernel/net/connection_socket.h"

namespace vlk {

class IncomingConnectionSink {
public:
    virtual ~IncomingConnectionSink() = default;
    // Takes the socket over in every case: a task that refuses it closes it. Called on the
    // event loop while the registry's routing lock is held.
    virtual void AddIncomingConnection(std::unique_ptr<ConnectionSocket> socket) = 0;
};

}  // namespace vlk
