#pragma once
// Real proxy programs for tests, each on a free 127.0.0.1 port with its configuration in a
// temporary folder, for the life of the object:
//
//   kSocks5   microsocks              SOCKS5, with user/password when given
//   kSocks4   dante (danted)          SOCKS4 (dante carries no SOCKS4a names: a 4a request by
//                                     name is refused, by address it is plain SOCKS4)
//   kHttp     tinyproxy               HTTP CONNECT to any port
//
// Start waits until the proxy accepts connections (hang guard only) and returns null, with the
// reason in error(), when the program is missing or does not come up. The destructor stops
// the program (SIGTERM, then SIGKILL after the hang guard) and reaps it.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "kernel/net/proxy_settings.h"
#include "support/temp_dir.h"

namespace vlk::test {

class ProxyServer {
    struct Key {};  // only Start makes one

public:
    enum class Kind { kSocks5, kSocks4, kHttp };

    explicit ProxyServer(Key) {}

    static std::unique_ptr<ProxyServer> Start(Kind kind, const std::string& user = {},
                                              const std::string& password = {});
    // Why the last Start returned null.
    static const std::string& error();

    ~ProxyServer();
    ProxyServer(const ProxyServer&) = delete;
    ProxyServer& operator=(const ProxyServer&) = delete;

    int port() const { return port_; }
    // What the proxy wrote (its log).
    std::string Log() const;
    // Settings that reach this proxy with the given type (1-4), with its credentials if any.
    ProxySettings Settings(int type) const;

private:
    // Writes the configuration, runs the program on port_ and waits until it accepts.
    bool Launch(Kind kind);
    std::vector<std::string> CommandLine(Kind kind);
    void Stop();

    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::string user_;
    std::string password_;
};

}  // namespace vlk::test
