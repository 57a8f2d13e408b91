#pragma once
// Proxy settings: which proxy a connection tunnels through, and the process-wide configuration
// behind the VLK_Proxy_ exports.
//
//   type 0 none, 1 SOCKS4, 2 SOCKS4a, 3 SOCKS5, 4 HTTP CONNECT; every other value means direct
//
// Who uses the configured proxy (each user copies the settings when it opens a connection, so a
// change affects only later connections):
//
//   HTTP tracker announces     type 1-4, whatever only_tracker says       ForTrackers()
//   outgoing peer connections  type 1-4 and only_tracker 0                ForPeers()
//   UDP trackers, UPnP, incoming peers: never
//
// ProxyConfig is one of the designed process singletons; every operation takes its lock and
// readers get a complete copy.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace vlk {

enum class ProxyType : int { kNone = 0, kSocks4 = 1, kSocks4a = 2, kSocks5 = 3, kHttpConnect = 4 };

// True for the four types that select a proxy.
inline bool SelectsProxy(int type) {
    return type >= 1 && type <= 4;
}

struct ProxySettings {
    int type = 0;
    std::string host;  // dotted IPv4 address of the proxy
    int port = 0;
    std::string user;
    std::string password;
    bool has_credentials = false;

    ProxyType Type() const { return SelectsProxy(type) ? ProxyType(type) : ProxyType::kNone; }
};

class ProxyConfig {
public:
    static ProxyConfig& Instance();

    void SetOnlyTracker(int only_tracker);
    // Changes the type only: host, port and credentials stay.
    void SetType(int type);
    // Replaces type, host and port; no credentials.
    void SetProxy(int type, const char* host, int port);
    // As SetProxy, with user and password (each empty when null); has_credentials set.
    void SetAuthProxy(int type, const char* host, int port, const char* user, const char* password);
    int Type() const;
    bool OnlyTracker() const;

    // The proxy an HTTP tracker announce goes through; none when the type selects no proxy.
    std::optional<ProxySettings> ForTrackers() const;
    // The proxy an outgoing peer connection goes through; none when the type selects no proxy
    // or the proxy is for trackers only.
    std::optional<ProxySettings> ForPeers() const;

    // Back to the state at load (tests).
    void Clear();

private:
    mutable std::mutex lock_;
    ProxySettings settings_;
    int only_tracker_ = 0;
};

}  // namespace vlk
