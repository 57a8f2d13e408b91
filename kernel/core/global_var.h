#pragma once
// GlobalVar: the process-wide registry of download tasks by info hash, and the local peer id.
//
// The host registers a task under its info hash written as 40 upper-case hexadecimal digits
// after Init and removes it before closing the task; tasks never register themselves. Keys
// compare exactly, so lower-case digits never match an incoming handshake.
//
// Routing and destruction exclude each other through RoutingLock(): the context holds it while
// it looks a task up and hands a connection over, and closing a task holds it while the task is
// destroyed, so a task never receives a connection while it goes away. The map has its own lock
// besides, so hosts may add and remove entries from any thread.
//
// The local peer id starts as a fresh random id with this client's prefix and is replaced by
// the context's Init (random again, or the configured one); tasks read it when they connect.

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kernel/core/incoming_connection_sink.h"
#include "kernel/net/sha1.h"
#include "kernel/peer/peer_id.h"

namespace vlk {

class GlobalVar {
public:
    GlobalVar();
    GlobalVar(const GlobalVar&) = delete;
    GlobalVar& operator=(const GlobalVar&) = delete;

    // Inserts or replaces the task for key.
    void AddTorrent(std::string_view key, IncomingConnectionSink* task);
    // No effect when key is absent.
    void RemoveTorrent(std::string_view key);
    // The task registered for info_hash (as 40 upper-case hex digits), or null.
    IncomingConnectionSink* Find(const Sha1Hash& info_hash) const;

    // Held while a connection is routed to a task and while a task is destroyed.
    std::recursive_mutex& RoutingLock() { return routing_lock_; }

    PeerId LocalPeerId() const;
    void SetLocalPeerId(const PeerId& id);

    // A new random id: the SHA-1 of 16 random bytes with the first eight replaced by the prefix.
    static PeerId GeneratePeerId();
    // info_hash as 40 upper-case hexadecimal digits, the registry's key form.
    static std::string KeyOf(const Sha1Hash& info_hash);

private:
    std::recursive_mutex routing_lock_;
    mutable std::mutex map_lock_;
    std::unordered_map<std::string, IncomingConnectionSink*> tasks_;
    PeerId local_peer_id_;
};

// The process's registry.
GlobalVar& TheGlobalVar();

}  // namespace vlk
