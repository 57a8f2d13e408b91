/*
 * Runs a real proxy program as a child process on a loopback port for as long as a ProxyServer
 * lives. Start checks that the program is installed, then calls Launch, which picks a port, builds
 * the command line with any configuration file, forks, and probes the port until it accepts a
 * connection. A positive pid_ marks a child not yet reaped; Launch and Stop both reset it after
 * reaping. Failures leave their reason in one text shared by the whole process.
 */
#include "support/proxy_servers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "kernel/net/socket.h"
#include "kernel/platform/clock.h"
#include "support/loopback.h"

namespace vlk::test {

namespace {

// Attempts at a free port: another program may take the port between our probe and the proxy's
// bind.
constexpr int kLaunchAttempts = 3;
// Pause between readiness probes.
constexpr int kProbePauseMs = 10;

// The text outlives the ProxyServer that failed, which Start has already destroyed when a caller
// reads it. A later success does not clear it.
std::string& LastError() {
    static std::string text;
    return text;
}

// A port on 127.0.0.1 that the system had free a moment ago.
int FreePort() {
    Socket probe;
    if (!probe.Create(SOCK_STREAM) || !probe.Bind(0, kLoopback)) return 0;
    return probe.LocalPort();
}

bool ProgramExists(const std::string& path) {
    return ::access(path.c_str(), X_OK) == 0;
}

std::string Program(ProxyServer::Kind kind) {
    switch (kind) {
        case ProxyServer::Kind::kSocks5:
            return "/usr/bin/microsocks";
        case ProxyServer::Kind::kSocks4:
            return "/usr/sbin/danted";
        case ProxyServer::Kind::kHttp:
            return "/usr/bin/tinyproxy";
    }
    return {};
}

std::string DanteConfig(int port) {
    return "logoutput: stderr\n"
           "internal: 127.0.0.1 port = " +
           std::to_string(port) +
           "\n"
           "external: 127.0.0.1\n"
           "clientmethod: none\n"
           "socksmethod: none\n"
           "client pass {\n"
           "    from: 127.0.0.0/8 to: 0.0.0.0/0\n"
           "}\n"
           "socks pass {\n"
           "    from: 127.0.0.0/8 to: 0.0.0.0/0\n"
           "    command: connect\n"
           "}\n";
}

// No ConnectPort line: CONNECT is allowed to every port.
std::string TinyproxyConfig(int port) {
    return "Port " + std::to_string(port) +
           "\n"
           "Listen 127.0.0.1\n"
           "Allow 127.0.0.1\n"
           "Timeout 60\n"
           "MaxClients 32\n"
           "LogLevel Info\n";
}

bool Accepts(int port) {
    Socket probe;
    return probe.Create(SOCK_STREAM) && probe.Connect(kLoopback, port);
}

}  // namespace

const std::string& ProxyServer::error() {
    return LastError();
}

std::unique_ptr<ProxyServer> ProxyServer::Start(Kind kind, const std::string& user,
                                                const std::string& password) {
    if (!ProgramExists(Program(kind))) {
        LastError() = Program(kind) + " is not installed";
        return nullptr;
    }
    auto server = std::make_unique<ProxyServer>(Key{});
    server->user_ = user;
    server->password_ = password;
    // A failed Launch leaves no child behind, so the same object and folder serve the next try
    // with a newly chosen port. Each try may probe for 20 seconds, so three that hang take a
    // minute or more.
    for (int attempt = 0; attempt < kLaunchAttempts; ++attempt) {
        if (server->Launch(kind)) return server;
    }
    return nullptr;
}

ProxyServer::~ProxyServer() {
    Stop();
}

std::string ProxyServer::Log() const {
    return ReadFile(dir_.File("proxy.log"));
}

ProxySettings ProxyServer::Settings(int type) const {
    ProxySettings settings;
    settings.type = type;
    settings.host = kLoopback;
    settings.port = port_;
    if (!user_.empty()) {
        settings.user = user_;
        settings.password = password_;
        settings.has_credentials = true;
    }
    return settings;
}

std::vector<std::string> ProxyServer::CommandLine(Kind kind) {
    const std::string port = std::to_string(port_);
    switch (kind) {
        case Kind::kSocks5: {
            std::vector<std::string> args = {Program(kind), "-i", kLoopback, "-p", port};
            if (!user_.empty()) args.insert(args.end(), {"-u", user_, "-P", password_});
            return args;
        }
        case Kind::kSocks4:
            return {Program(kind),
                    "-f",
                    dir_.Write("sockd.conf", DanteConfig(port_)),
                    "-N",
                    "1",
                    "-p",
                    dir_.File("sockd.pid")};
        case Kind::kHttp:
            // -d keeps tinyproxy in the foreground. If it went into the background, the forked
            // process would end and Launch could take that for a failed start.
            return {Program(kind), "-d", "-c",
                    dir_.Write("tinyproxy.conf", TinyproxyConfig(port_))};
    }
    return {};
}

bool ProxyServer::Launch(Kind kind) {
    port_ = FreePort();
    if (port_ == 0) {
        LastError() = "no free port";
        return false;
    }
    const std::vector<std::string> args = CommandLine(kind);
    std::vector<char*> argv;
    // argv points into the strings of args, so args must stay alive and unchanged until execv.
    // Both are built before the fork, which leaves the child little to do but system calls.
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const std::string log = dir_.File("proxy.log");
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) {
        LastError() = "fork failed";
        return false;
    }
    if (pid_ == 0) {
        // The proxy dies with the test process, whatever ends it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl ran, no death signal will come; a changed parent id
        // shows this, and the child quits.
        if (::getppid() != parent) ::_exit(127);
        // Appending keeps the output of earlier attempts, which share this log.
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    const int64_t give_up = MonotonicMs() + kHangGuardMs;
    while (MonotonicMs() < give_up) {
        if (Accepts(port_)) return true;
        int status = 0;
        // With WNOHANG the result is 0 while the proxy runs. Once its pid comes back the child is
        // reaped and the number may be reused, so pid_ is reset to keep Stop from signalling a
        // stranger.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            LastError() = args[0] + " ended before it accepted connections: " + Log();
            return false;
        }
        ::poll(nullptr, 0, kProbePauseMs);
    }
    LastError() = args[0] + " did not accept connections: " + Log();
    Stop();
    return false;
}

void ProxyServer::Stop() {
    // kill with 0 or -1 would reach a whole group of processes or nearly all of them. Returning
    // here also lets the destructor run after Launch has already reaped the child.
    if (pid_ <= 0) return;
    // dante runs a group of processes: they follow their parent out.
    ::kill(pid_, SIGTERM);
    const int64_t give_up = MonotonicMs() + kHangGuardMs;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (MonotonicMs() > give_up) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        ::poll(nullptr, 0, kProbePauseMs);
    }
    pid_ = -1;
}

}  // namespace vlk::test
