#pragma once
// GlobalVar: the process-wide registry of download tasks by info hash, and the local peer id.
//
// The host registers a task under its info hash after Init and removes it before closing the
// task; tasks never register themselves. A key is taken in either of the two forms a host holds:
// 40 hexadecimal digits (either case) or the 60-character escaped form (20 times '%' and two
// hexadecimal digits, what the torrent's escaped info hash gives). Both are normalised to the
// registry's form, 40 upper-case digits, which is what an incoming handshake is looked up by.
// Any other text can never match a handshake and is refused.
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

    // Inserts or replaces the task for key. False (nothing changes) when key is in neither form.
    bool AddTorrent(std::string_view key, IncomingConnectionSink* task);
    // False when key is in neither form; no effect when it is absent.
    bool RemoveTorrent(std::string_view key);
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
    // key (40 hexadecimal digits in either case, or 20 escaped bytes "%XX") in the registry's
    // form; empty when it is in neither form.
    static std::string NormalizeKey(std::string_view key);

private:
    std::recursive_mutex routing_lock_;
    mutable std::mutex map_lock_;
    std::unordered_map<std::string, IncomingConnectionSink*> tasks_;
    PeerId local_peer_id_;
};

// The process's registry.
GlobalVar& TheGlobalVar();

}  // namespace vlk
