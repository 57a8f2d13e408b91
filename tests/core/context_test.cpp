/*
 * Drives a Context through its public interface against real loopback sockets, a log file in a
 * temporary directory and a manual clock. Most socket tests initialise the context on a free port,
 * connect a client, run passes on the test's own thread until a condition holds, then check the
 * pending count, the registered task, the client's end of the stream and the log text. Tests that
 * call Run leave the passes to the context's thread and wait on an event or on Release instead.
 * The fixture shares one registry and one context per test, so a test that initialises several
 * times must release in between. The last group puts a fake UPnP gateway in place of the network
 * and checks which port the context announces and which requests the gateway saw.
 */
#include "kernel/core/context.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kernel/config/settings_store.h"
#include "kernel/core/global_var.h"
#include "kernel/net/encoding.h"
#include "kernel/net/poller.h"
#include "kernel/net/socket.h"
#include "kernel/platform/clock_source.h"
#include "kernel/platform/manual_reset_event.h"
#include "kernel/platform/random.h"
#include "kernel/platform/thread_id.h"
#include "support/fake_upnp_gateway.h"
#include "support/temp_dir.h"

namespace vlk {
namespace {

using test::ReadFile;
using test::TempDir;

// Hang guard for every wait on the context or a peer; never reached when things work.
constexpr int kGuardPasses = 200;  // passes of at most 100 ms each
// The same limit as the passes above: 200 passes of 100 ms are 20,000 ms.
constexpr int kGuardMs = 20000;

// A task that keeps every connection handed to it.
class FakeTask : public IncomingConnectionSink {
public:
    // The socket is stored before the event is set, so a thread that returns from WaitArrived
    // finds it in the list. The lock is needed because the context's own thread calls this after
    // Run while the test thread reads.
    void AddIncomingConnection(std::unique_ptr<ConnectionSocket> socket) override {
        std::lock_guard guard(lock_);
        sockets_.push_back(std::move(socket));
        arrived_.Set();
    }
    size_t Count() const {
        std::lock_guard guard(lock_);
        return sockets_.size();
    }
    // Hands out sockets in order of arrival. The list must not be empty, since front() is
    // undefined then; callers first wait for Count() to reach 1 or for WaitArrived.
    std::unique_ptr<ConnectionSocket> Take() {
        std::lock_guard guard(lock_);
        auto socket = std::move(sockets_.front());
        sockets_.erase(sockets_.begin());
        return socket;
    }
    // Nothing here resets the event, so it reports that some connection arrived at some time, not
    // that one is still waiting to be taken.
    bool WaitArrived() { return arrived_.Wait(kGuardMs); }

private:
    mutable std::mutex lock_;
    std::vector<std::unique_ptr<ConnectionSocket>> sockets_;
    ManualResetEvent arrived_;
};

// Builds a recognisable hash per seed: bytes step by 13 and wrap at 256. HashOf(5) starts 5, 18,
// 31, while the last byte of HashOf(9) is 9 + 19 * 13 = 256, stored as 0. Different seeds differ
// in the first byte already.
Sha1Hash HashOf(uint8_t seed) {
    Sha1Hash hash;
    for (size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<uint8_t>(seed + i * 13);
    return hash;
}

// A 68-byte handshake: length byte, protocol text, 8 reserved bytes, info hash, peer id.
std::string Handshake(const Sha1Hash& hash, char length_byte = 19,
                      const std::string& protocol = "BitTorrent protocol") {
    // With the default text the info hash ends at byte 1 + 19 + 8 + 20 = 48, and the peer id fills
    // the remaining 20. This is why tests below cut the message at 47 and compare the first 48
    // bytes.
    std::string bytes(1, length_byte);
    bytes += protocol;
    // The count constructor is needed for the zero bytes: a string literal passed as a C string
    // would end at the first of them.
    bytes += std::string(8, '\0');
    bytes.append(reinterpret_cast<const char*>(hash.data()), hash.size());
    bytes += "-XX0001-abcdefghijkl";
    return bytes;
}

// Writes bytes in the escaped form of the binary settings section, so 0xA0 becomes %A0. The buffer
// of 4 holds the percent sign, two hex digits and the terminator.
std::string BinaryValue(const std::vector<uint8_t>& bytes) {
    std::string text;
    char group[4];
    for (uint8_t byte : bytes) {
        std::snprintf(group, sizeof(group), "%%%02X", byte);
        text += group;
    }
    return text;
}

// True when every port of base..base+count-1 can be bound on 127.0.0.1 now.
bool PortsFree(int base, int count) {
    // The probes stay open until the function returns, so the ports are shown to be free together
    // and not just one after another. They are not reserved afterwards: another process may take
    // one before the caller binds it.
    std::vector<Socket> probes(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        Socket& probe = probes[static_cast<size_t>(i)];
        if (!probe.Create(SOCK_STREAM) || !probe.Bind(base + i, "127.0.0.1") || !probe.Listen(1))
            return false;
    }
    return true;
}

// The first of count consecutive free ports in 1025..32767 (the fixed-port range), 0 when none
// was found. The search starts at a place of its own per process so parallel runs rarely meet.
int FindFreePorts(int count) {
    // Subtracting count keeps the whole run inside the range. For count 4 the span is 31738, so
    // the highest base is 1025 + 31737 = 32762 and its last port 32765.
    const int span = 32767 - 1025 - count;
    // Unsigned arithmetic lets the product wrap without undefined behaviour. Process 1000 gets
    // 7919000 % 20000 = 19000, so its first base is 20025 and the next one 20062.
    const int start = static_cast<int>((static_cast<unsigned>(getpid()) * 7919u) % 20000u);
    for (int attempt = 0; attempt < 400; ++attempt) {
        // The remainder brings the search back to the low ports when start plus 37 per attempt
        // passes the span; without it late attempts could run beyond the range.
        const int base = 1025 + (start + attempt * 37) % span;
        if (PortsFree(base, count)) return base;
    }
    return 0;
}

// A listening socket that keeps port busy.
std::unique_ptr<Socket> Hold(int port) {
    // The port stays busy as long as the returned object lives, so the caller has to keep it. Null
    // means that the port could not be taken.
    auto holder = std::make_unique<Socket>();
    if (!holder->Create(SOCK_STREAM) || !holder->Bind(port, "127.0.0.1") || !holder->Listen(1))
        return nullptr;
    return holder;
}

// Waits (guarded) until the remote end of socket closed: a read finds the end of the stream or
// a reset.
bool ClosedByRemote(Socket& socket) {
    // Hang-ups and errors wake poll as well, though just POLLIN is requested.
    pollfd entry{socket.handle(), POLLIN, 0};
    if (::poll(&entry, 1, kGuardMs) != 1) return false;
    char byte;
    const ssize_t got = ::recv(socket.handle(), &byte, 1, 0);
    // A reset counts as closed because TCP answers with one, not with an orderly end, when a side
    // closes while received bytes are still unread. A byte of data gives false, and that byte is
    // consumed.
    return got == 0 || (got < 0 && errno == ECONNRESET);
}

struct LogLine {
    int level;
    std::string text;
};

class ContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The old value is copied into a string because the pointer from getenv may become invalid
        // once setenv changes the variable.
        if (const char* old = std::getenv("VELKOR_LOG_DIR")) saved_log_dir_ = old;
        // Kept apart from the saved text so that TearDown can tell a variable that was set to an
        // empty value from one that was not set.
        had_log_dir_ = std::getenv("VELKOR_LOG_DIR") != nullptr;
        setenv("VELKOR_LOG_DIR", dir_.File("log").c_str(), 1);
    }
    void TearDown() override {
        // Some tests end with the context still initialised or its thread running, so it is
        // released before the environment is changed under it.
        context_.Release();
        if (had_log_dir_)
            setenv("VELKOR_LOG_DIR", saved_log_dir_.c_str(), 1);
        else
            unsetenv("VELKOR_LOG_DIR");
    }

    // A configuration file: integer settings (one "key=value" per line), the address
    // 127.0.0.1 and the given binary section lines. UPnP is always off.
    std::string WriteConfig(const std::string& int_lines, const std::string& binary_lines = "") {
        // Each call replaces the same config.ini, so nothing from an earlier row of a table test
        // carries over, including an identity the context had written into it.
        return dir_.Write("config.ini", "[Settings_IntType]\nupnp_support=0\n" + int_lines +
                                            "\n[Settings_StrType]\nbind_ip=127.0.0.1\n"
                                            "[Settings_BinType]\n" +
                                            binary_lines + "\n");
    }

    // Initialises the context listening on a free fixed port; false when none was found.
    bool InitListening() {
        const int port = FindFreePorts(1);
        if (port == 0) return false;
        if (!context_.Init(WriteConfig("fix_port=1\nport=" + std::to_string(port)).c_str()))
            return false;
        // If another process takes the port after the search, Init may still succeed on a port of
        // the range. The comparison turns that into a failure here instead of letting the test go
        // on with a port it did not choose.
        return context_.ListenPort() == port;
    }

    // Reads the file again on each call, so the result includes lines written since the last one.
    // The timestamp is dropped, and lines that do not have the expected shape are skipped.
    std::vector<LogLine> Log() const {
        std::vector<LogLine> lines;
        std::istringstream in(ReadFile(context_.LogPath()));
        std::string line;
        while (std::getline(in, line)) {
            // level TAB timestamp TAB text '<'
            const size_t first = line.find('\t');
            // When the first search finds no tab, npos + 1 wraps to 0 and this search simply finds
            // none either.
            const size_t second = line.find('\t', first + 1);
            // The order matters: an empty line has no tab, so the test stops before back(), which
            // is undefined on an empty string.
            if (first == std::string::npos || second == std::string::npos || line.back() != '<')
                continue;
            // The length leaves out the closing '<'. In a 7-character line with level 3, a
            // one-letter timestamp and the text ab, the second tab is at 3, so 7 - 3 - 2 = 2
            // characters are taken from position 4.
            lines.push_back({std::stoi(line.substr(0, first)),
                             line.substr(second + 1, line.size() - second - 2)});
        }
        return lines;
    }
    // The whole text has to match, so callers must build the exact message, including address and
    // port.
    bool Logged(int level, const std::string& text) const {
        for (const LogLine& line : Log())
            if (line.level == level && line.text == text) return true;
        return false;
    }

    // The text of the last line that reports the peer identity.
    std::string LastIdentityLine() const {
        // Later matches overwrite earlier ones, so after several Inits that share a log the newest
        // identity line wins. The result is empty when there is none.
        std::string found;
        for (const LogLine& line : Log())
            if (line.text.find("peer ID") != std::string::npos) found = line.text;
        return found;
    }
    // Reads the file through a store of its own, so it shows what reached the disk and not what
    // the context holds in memory. A missing or malformed value gives an empty vector.
    static std::vector<uint8_t> StoredMyId(const std::string& config) {
        SettingsStore written;
        written.Load(config.c_str());
        std::vector<uint8_t> my_id;
        written.GetBinary(kMyIdKey, my_id);
        return my_id;
    }

    // Runs passes on this thread until done() holds (false when the guard ran out).
    bool PumpUntil(const std::function<bool()>& done) {
        // The condition is tested before each pass, so one that holds already costs no pass, and
        // once more after the loop to count the effect of the last pass. The passes run on the
        // calling thread, so this is for a context on which Run was not called.
        for (int pass = 0; pass < kGuardPasses; ++pass) {
            if (done()) return true;
            context_.RunOnce(100);
        }
        return done();
    }

    // A client connected from the loopback address `from`, once it is pending.
    std::unique_ptr<Socket> Connect(const char* from = "127.0.0.1") {
        auto client = std::make_unique<Socket>();
        // Taken before connecting, so the wait below looks for exactly one more pending connection
        // than there was.
        const size_t before = context_.PendingCount();
        // One thread is enough for both ends: the operating system completes the connection from
        // the listen queue, and the passes below let the context accept it.
        if (!client->Create(SOCK_STREAM) || !client->Bind(0, from) ||
            !client->Connect("127.0.0.1", context_.ListenPort()))
            return nullptr;
        if (!PumpUntil([&] { return context_.PendingCount() == before + 1; })) return nullptr;
        return client;
    }

    // Formats the client as the context names it in the log: the client's local port is the remote
    // port seen from the context.
    static std::string Where(const Socket& client, const std::string& from = "127.0.0.1") {
        return from + ":" + std::to_string(client.LocalPort());
    }

    static bool Send(Socket& client, const std::string& bytes) {
        return client.SendAll(bytes.data(), static_cast<int>(bytes.size()), 0);
    }

    // Members are destroyed in reverse order, so the context goes first, while the registry and
    // clock it was given and the directory with its log still exist.
    TempDir dir_;
    std::string saved_log_dir_;
    bool had_log_dir_ = false;
    ManualClock clock_;
    GlobalVar registry_;
    Context context_{clock_.Source(), &registry_};
};

TEST_F(ContextTest, ListensOnTheFixedPortOrTheFirstFreePortOfTheRange) {
    // p+0 is the fixed port of most rows, p+1..p+3 the range minport..maxport.
    const int p = FindFreePorts(4);
    // Being unable to find ports says nothing about the context, so the test is skipped rather
    // than failed.
    if (p == 0) GTEST_SKIP() << "no four consecutive free ports";
    struct Row {
        const char* what;
        int fix_port;
        int port;               // absolute when > 0, else p + (-port)
        std::vector<int> held;  // offsets from p kept busy
        int expected;           // offset from p
    };
    // The expected offset is the first usable port in the order fixed port, minport, up to
    // maxport. With p and p+1 held the context has to reach p+2; with port 80 the fixed port is
    // passed over though p is free, and the range starts at p+1.
    const Row rows[] = {
        {"free fixed port", 1, 0, {}, 0},
        {"fixed port taken", 1, 0, {0}, 1},
        {"fixed port and minport taken", 1, 0, {0, 1}, 2},
        {"port 80 is no fixed port", 1, 80, {}, 1},
        {"port 1024 is no fixed port", 1, 1024, {}, 1},
        {"port 32768 is no fixed port", 1, 32768, {}, 1},
        {"fix_port 0", 0, 0, {}, 1},
        {"fix_port 2", 2, 0, {}, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Declared inside the loop so that the held ports are freed before the next row, which may
        // expect to bind them.
        std::vector<std::unique_ptr<Socket>> holders;
        for (int offset : row.held) {
            holders.push_back(Hold(p + offset));
            ASSERT_NE(holders.back(), nullptr);
        }
        const int port = row.port > 0 ? row.port : p - row.port;
        const std::string config = WriteConfig(
            "fix_port=" + std::to_string(row.fix_port) + "\nport=" + std::to_string(port) +
            "\nminport=" + std::to_string(p + 1) + "\nmaxport=" + std::to_string(p + 3));
        ASSERT_TRUE(context_.Init(config.c_str()));
        EXPECT_EQ(context_.ListenPort(), p + row.expected);
        EXPECT_EQ(context_.BindIp(), "127.0.0.1");
        EXPECT_TRUE(Logged(1, "Server socket bind 127.0.0.1:" + std::to_string(p + row.expected) +
                                  " successfully"));
        auto client = Connect();
        EXPECT_NE(client, nullptr) << "the listener accepts";
        // Each row needs this release, since a second Init on an initialised context fails. It
        // also releases while the client is still pending.
        EXPECT_EQ(context_.Release(), 1);
    }
}

TEST_F(ContextTest, UnusableRangeFallsBackToTheDefaultRange) {
    struct Row {
        int minport;
        int maxport;
    };
    // The rows are a reversed range, a range with a single port and one that lies above 32767.
    // Port 80 rules out the fixed port, so the outcome depends on the range alone.
    const Row rows[] = {{7000, 6999}, {7000, 7000}, {40000, 50000}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.minport);
        const std::string config =
            WriteConfig("fix_port=1\nport=80\nminport=" + std::to_string(row.minport) +
                        "\nmaxport=" + std::to_string(row.maxport));
        ASSERT_TRUE(context_.Init(config.c_str()));
        // A failed bind to 9999, the last port of the default range, means the whole range was
        // tried in vain. That is a matter of the host, so the test is skipped.
        bool refused = false;
        for (const LogLine& line : Log())
            refused =
                refused || line.text.find("Failed to bind to 127.0.0.1:9999") != std::string::npos;
        if (refused) GTEST_SKIP() << "every port of 9001..9999 is busy";
        EXPECT_GE(context_.ListenPort(), 9001);
        EXPECT_LE(context_.ListenPort(), 9999);
        EXPECT_EQ(context_.Release(), 1);
    }
}

TEST_F(ContextTest, ListenPortSettingMeansNoListener) {
    ASSERT_TRUE(context_.Init(WriteConfig("listen_port=1\nport=20000").c_str()));
    // Without a listener the context reports 9001, not the configured 20000; it is also the value
    // reported after Release.
    EXPECT_EQ(context_.ListenPort(), 9001);
    EXPECT_TRUE(Logged(3, "Do not accept connections..."));
    for (const LogLine& line : Log())
        EXPECT_EQ(line.text.find("Server socket bind"), std::string::npos);
}

TEST_F(ContextTest, AddressNotOfThisHostStopsTheRangeAtItsFirstPort) {
    // 192.0.2.1 (a documentation network) is no local address: the first bind of the range
    // fails with EADDRNOTAVAIL and no further port is tried.
    Socket probe;
    // Some hosts are set up to allow binds to foreign addresses, and there the expected error
    // cannot occur. The probe checks this first and is closed so that it does not hold the port
    // itself.
    ASSERT_TRUE(probe.Create(SOCK_STREAM));
    if (probe.Bind(20001, "192.0.2.1") || probe.last_error() != EADDRNOTAVAIL)
        GTEST_SKIP() << "this host binds addresses that are not its own";
    probe.Close();
    const std::string config =
        dir_.Write("config.ini",
                   "[Settings_IntType]\nupnp_support=0\nfix_port=0\nminport=20001\nmaxport=20100\n"
                   "[Settings_StrType]\nbind_ip=192.0.2.1\n");
    // Init succeeds although nothing listens: a failed bind leaves a usable context, with the
    // error in the log and the first port of the range as the reported one.
    ASSERT_TRUE(context_.Init(config.c_str()));
    EXPECT_TRUE(context_.IsInit());
    EXPECT_TRUE(Logged(1, std::to_string(EADDRNOTAVAIL) + ":Failed to bind to 192.0.2.1:20001"));
    EXPECT_EQ(context_.ListenPort(), 20001);
}

TEST_F(ContextTest, HandshakesThatCannotBeRoutedAreClosed) {
    ASSERT_TRUE(InitListening());
    FakeTask other_task;
    // A task under a different hash shows that a handshake with an unknown hash is not handed to
    // whichever task happens to be registered.
    registry_.AddTorrent(GlobalVar::KeyOf(HashOf(3)), &other_task);
    struct Row {
        const char* what;
        std::string bytes;
        const char* log;
    };
    // The altered text has the same length as the right one, so the info hash stays in its place
    // and just the protocol check can reject it. The third row passes that check and fails at the
    // registry lookup.
    const Row rows[] = {
        {"protocol text differs", Handshake(HashOf(1), 19, "BitTorrent protocoX"),
         "Received handshake message is illegal, closed: "},
        {"length byte differs", Handshake(HashOf(1), 18, "BitTorrent protocol"),
         "Received handshake message is illegal, closed: "},
        {"info hash not registered", Handshake(HashOf(2)),
         "Received pieces info hash is not in downloader queue, closed: "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto client = Connect();
        ASSERT_NE(client, nullptr);
        ASSERT_TRUE(Send(*client, row.bytes));
        EXPECT_TRUE(PumpUntil([&] { return context_.PendingCount() == 0; }));
        EXPECT_TRUE(ClosedByRemote(*client));
        EXPECT_TRUE(Logged(2, row.log + Where(*client)));
    }
    EXPECT_EQ(other_task.Count(), 0u);
}

// A host registers the key in any form it holds; the handshake's hash finds the task.
TEST_F(ContextTest, EveryAcceptedKeyFormRoutesTheHandshake) {
    ASSERT_TRUE(InitListening());
    const Sha1Hash hash = HashOf(5);
    const std::string upper = GlobalVar::KeyOf(hash);
    std::string lower = upper;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string escaped = EscapeBytes(hash.data(), hash.size());
    for (const std::string& key : {upper, lower, escaped}) {
        SCOPED_TRACE(key);
        // A new task per key form makes a count of 1 mean that this form routed the connection.
        FakeTask task;
        ASSERT_TRUE(registry_.AddTorrent(key, &task));
        auto client = Connect();
        ASSERT_NE(client, nullptr);
        ASSERT_TRUE(Send(*client, Handshake(hash)));
        EXPECT_TRUE(PumpUntil([&] { return task.Count() == 1; }));
        // The registry holds a pointer to the task, which ends with this iteration, so the entry
        // has to go first. Removing by the same form also shows that it is accepted there.
        ASSERT_TRUE(registry_.RemoveTorrent(key));
    }
}

TEST_F(ContextTest, FortyEighthByteRoutesTheConnectionWithItsBytes) {
    ASSERT_TRUE(InitListening());
    FakeTask task;
    registry_.AddTorrent(GlobalVar::KeyOf(HashOf(7)), &task);
    auto client = Connect();
    ASSERT_NE(client, nullptr);
    const std::string handshake = Handshake(HashOf(7));

    // One byte short of the end of the info hash.
    ASSERT_TRUE(Send(*client, handshake.substr(0, 47)));
    ASSERT_TRUE(PumpUntil([&] { return context_.PendingReceived() == std::vector<int32_t>{47}; }));
    // A further pass with no new bytes gives the context the chance to judge the incomplete
    // handshake; it must leave it pending.
    context_.RunOnce(0);
    EXPECT_EQ(task.Count(), 0u) << "47 bytes are not judged";
    EXPECT_EQ(context_.PendingCount(), 1u);

    ASSERT_TRUE(Send(*client, handshake.substr(47)));
    ASSERT_TRUE(PumpUntil([&] { return task.Count() == 1; }));
    EXPECT_EQ(context_.PendingCount(), 0u);
    EXPECT_TRUE(Logged(3, "Add connection into downloader queue: " + Where(*client)));

    // The task receives the socket with the routed bytes still unread, and reads on from there.
    std::unique_ptr<ConnectionSocket> socket = task.Take();
    // Compares 48 bytes because that is all the routing guarantees. The remaining 20 may or may
    // not have been read by then.
    EXPECT_EQ(socket->receive_buffer().view().substr(0, 48), handshake.substr(0, 48));
    ConnectionSocket* const polled[] = {socket.get()};
    PollSet poll_set;
    // The socket is no longer the context's, so the test polls it itself until the full 68 bytes
    // are in, with the usual guard on the number of passes.
    for (int pass = 0; pass < kGuardPasses && socket->receive_buffer().length() < 68; ++pass)
        PollSockets(100, polled, -1, poll_set);
    EXPECT_EQ(socket->receive_buffer().view(), handshake);
}

TEST_F(ContextTest, SilentConnectionIsClosedTenSecondsAfterItsAccept) {
    ASSERT_TRUE(InitListening());
    auto client = Connect();
    ASSERT_NE(client, nullptr);
    // No pass moves the manual clock, so the connection's age is exactly what is added here: it
    // survives at 9.999 s and is closed on reaching 10 s.
    clock_.Advance(9.999);
    context_.RunOnce(0);
    EXPECT_EQ(context_.PendingCount(), 1u);
    clock_.Advance(0.001);
    context_.RunOnce(0);
    EXPECT_EQ(context_.PendingCount(), 0u);
    EXPECT_TRUE(Logged(2, "Connection is timeout, close: " + Where(*client)));
    EXPECT_TRUE(ClosedByRemote(*client));
}

TEST_F(ContextTest, PeerThatHangsUpIsLoggedAndDropped) {
    ASSERT_TRUE(InitListening());
    auto client = Connect();
    ASSERT_NE(client, nullptr);
    // Built while the socket is still open, because the local port is needed for the log line
    // after the close.
    const std::string where = Where(*client);
    client->Close();
    EXPECT_TRUE(PumpUntil([&] { return context_.PendingCount() == 0; }));
    EXPECT_TRUE(Logged(2, "Connection is closed: " + where));
}

TEST_F(ContextTest, SixtyFourEntriesRefuseTheNextAccept) {
    ASSERT_TRUE(InitListening());
    std::vector<std::unique_ptr<Socket>> clients;
    // The listener and 63 pending connections (from 63 addresses) fill the list.
    for (int i = 0; i < 63; ++i) {
        clients.push_back(Connect(("127.0.1." + std::to_string(i + 1)).c_str()));
        ASSERT_NE(clients.back(), nullptr) << i;
    }
    // Connects without the helper, which would wait for a higher pending count that this refused
    // connection does not produce.
    Socket refused;
    ASSERT_TRUE(refused.Create(SOCK_STREAM));
    ASSERT_TRUE(refused.Connect("127.0.0.1", context_.ListenPort()));
    const std::string line =
        "Concurrent connections is more than 64, close new connection: " + Where(refused);
    EXPECT_TRUE(PumpUntil([&] { return Logged(2, line); }));
    EXPECT_TRUE(Logged(3, "Accept: " + Where(refused)));
    EXPECT_TRUE(ClosedByRemote(refused));
    EXPECT_EQ(context_.PendingCount(), 63u);
}

TEST_F(ContextTest, OneAddressHoldsAFewPendingPlacesAtMost) {
    ASSERT_TRUE(InitListening());
    std::vector<std::unique_ptr<Socket>> clients;
    for (size_t i = 0; i < Context::kMaxPendingPerAddress; ++i) {
        clients.push_back(Connect("127.0.0.2"));
        ASSERT_NE(clients.back(), nullptr) << i;
    }
    // More from the same address are closed at once, without a log line each.
    Socket refused;
    ASSERT_TRUE(refused.Create(SOCK_STREAM));
    ASSERT_TRUE(refused.Bind(0, "127.0.0.2"));
    ASSERT_TRUE(refused.Connect("127.0.0.1", context_.ListenPort()));
    // There is no log line or count to wait for here, so the passes go on until the client's own
    // socket has something to report. The poll timeout of 0 leaves the waiting to the passes.
    EXPECT_TRUE(PumpUntil([&] {
        pollfd entry{refused.handle(), POLLIN, 0};
        return ::poll(&entry, 1, 0) == 1;
    }));
    EXPECT_TRUE(ClosedByRemote(refused));
    EXPECT_FALSE(Logged(3, "Accept: " + Where(refused, "127.0.0.2")));
    EXPECT_EQ(context_.PendingCount(), Context::kMaxPendingPerAddress);
    // Another address still gets in.
    EXPECT_NE(Connect("127.0.0.3"), nullptr);
}

TEST_F(ContextTest, LifecycleAnswersAsTheInterfaceStates) {
    EXPECT_FALSE(context_.Run()) << "not initialised";
    EXPECT_EQ(context_.Release(), 0);
    ASSERT_TRUE(InitListening());
    EXPECT_FALSE(context_.Init(nullptr)) << "second Init";
    EXPECT_EQ(context_.ThreadId(), 0u);
    EXPECT_TRUE(context_.Run());
    EXPECT_NE(context_.ThreadId(), 0u);
    EXPECT_NE(context_.ThreadId(), CurrentThreadId());
    EXPECT_FALSE(context_.Run()) << "already running";
    // Stop ends the work but not the running state: the context still counts as running and cannot
    // run again until Release has completed the cycle.
    EXPECT_TRUE(context_.Stop());
    EXPECT_FALSE(context_.Stop()) << "second Stop";
    EXPECT_TRUE(context_.IsRunning()) << "until Release";
    EXPECT_FALSE(context_.Run()) << "stopped, not released";
    EXPECT_EQ(context_.Release(), 1);
    EXPECT_FALSE(context_.IsRunning());
    EXPECT_FALSE(context_.IsInit());
    EXPECT_EQ(context_.ThreadId(), 0u);
    // Release puts port and address back to the values of a context that was not initialised,
    // while the log can still be read for the two checks below.
    EXPECT_EQ(context_.ListenPort(), 9001);
    EXPECT_EQ(context_.BindIp(), "");
    EXPECT_TRUE(Logged(3, "Releasing context..."));
    EXPECT_TRUE(Logged(3, "Released..."));
    EXPECT_EQ(context_.Release(), 0);
    // Released, it initialises and runs again.
    ASSERT_TRUE(InitListening());
    // Left running on purpose of the sequence: the release in TearDown has to end a live thread.
    EXPECT_TRUE(context_.Run());
}

TEST_F(ContextTest, RunningThreadRoutesARegisteredHandshake) {
    ASSERT_TRUE(InitListening());
    FakeTask task;
    registry_.AddTorrent(GlobalVar::KeyOf(HashOf(9)), &task);
    ASSERT_TRUE(context_.Run());
    // The fixture's Connect would run passes on this thread beside the context's own, so the
    // client is set up by hand.
    Socket client;
    ASSERT_TRUE(client.Create(SOCK_STREAM));
    ASSERT_TRUE(client.Connect("127.0.0.1", context_.ListenPort()));
    const std::string handshake = Handshake(HashOf(9));
    ASSERT_TRUE(Send(client, handshake));
    ASSERT_TRUE(task.WaitArrived());
    EXPECT_EQ(task.Take()->receive_buffer().view().substr(0, 48), handshake.substr(0, 48));
    EXPECT_TRUE(context_.Stop());
    // Released here and not left to TearDown, because the task is a local object and the context's
    // thread must be finished before it is destroyed.
    EXPECT_EQ(context_.Release(), 1);
}

TEST_F(ContextTest, PeerIdentityIsReusedOnlyWhenFixedAndComplete) {
    std::vector<uint8_t> stored(25);
    // The bytes run from 0xA0 to 0xB8, so a reused identity, 0xA0 to 0xB3, cannot be mistaken for
    // a generated one, which starts with an asterisk.
    for (size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<uint8_t>(0xA0 + i);
    const std::vector<uint8_t> stored_id(stored.begin(), stored.begin() + 20);
    struct Row {
        const char* what;
        int fix_client_id;
        size_t stored_bytes;  // 0: no MyID
        bool reused;
    };
    // The limit is 20 bytes, the length of a peer id: 19 are refused, 20 accepted, and of 25 the
    // first 20 are used. Without fix_client_id even a complete stored value is replaced.
    const Row rows[] = {
        {"fixed, 25 bytes", 1, 25, true},      {"fixed, 20 bytes", 1, 20, true},
        {"fixed, 19 bytes", 1, 19, false},     {"fixed, none", 1, 0, false},
        {"not fixed, 20 bytes", 0, 20, false}, {"not fixed, none", 0, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::vector<uint8_t> given(stored.begin(), stored.begin() + row.stored_bytes);
        const std::string config =
            WriteConfig("listen_port=1\nfix_client_id=" + std::to_string(row.fix_client_id),
                        row.stored_bytes > 0 ? "MyID=" + BinaryValue(given) : "");
        // The registry keeps the identity of the previous row, so comparing with it shows that
        // this Init drew a new one.
        const PeerId before = registry_.LocalPeerId();
        ASSERT_TRUE(context_.Init(config.c_str()));
        const PeerId id = context_.LocalPeerId();
        EXPECT_EQ(id, registry_.LocalPeerId());
        if (row.reused) {
            EXPECT_EQ(std::vector<uint8_t>(id.bytes.begin(), id.bytes.end()), stored_id);
            EXPECT_EQ(LastIdentityLine(), "Using old peer ID...");
            EXPECT_EQ(StoredMyId(config), given) << "left as it was";
        } else {
            EXPECT_EQ(id.view().substr(0, 8), "*QLN065-");
            EXPECT_NE(id, before);
            EXPECT_EQ(LastIdentityLine(), "Using random peer ID...");
            EXPECT_EQ(StoredMyId(config), std::vector<uint8_t>(id.bytes.begin(), id.bytes.end()))
                << "written back";
        }
        EXPECT_EQ(context_.Release(), 1);
    }
}

TEST_F(ContextTest, WrittenBackIdentityIsNewEachInitUnlessFixed) {
    const std::string config = WriteConfig("listen_port=1\nfix_client_id=0");
    ASSERT_TRUE(context_.Init(config.c_str()));
    const PeerId first = context_.LocalPeerId();
    ASSERT_EQ(context_.Release(), 1);
    ASSERT_TRUE(context_.Init(config.c_str()));
    const PeerId second = context_.LocalPeerId();
    EXPECT_NE(second, first);
    EXPECT_EQ(StoredMyId(config), std::vector<uint8_t>(second.bytes.begin(), second.bytes.end()));
    ASSERT_EQ(context_.Release(), 1);

    // The identity written back is the one a fixed identity then keeps.
    const std::string fixed =
        dir_.Write("config.ini",
                   "[Settings_IntType]\nupnp_support=0\nlisten_port=1\nfix_client_id=1\n"
                   "[Settings_BinType]\nMyID=" +
                       BinaryValue(StoredMyId(config)) + "\n");
    // The file was rewritten under the same name, but the stored identity was read as an argument
    // before the write replaced it, so MyID here is the second identity.
    ASSERT_TRUE(context_.Init(fixed.c_str()));
    EXPECT_EQ(context_.LocalPeerId(), second);
    EXPECT_EQ(LastIdentityLine(), "Using old peer ID...");
}

// ---- Port mapping on the local network's gateway ----------------------------------------

const std::string kIpService = "urn:schemas-upnp-org:service:WANIPConnection:1";

// A context listening on 127.0.0.1:port with UPnP as given.
std::string UpnpConfig(TempDir& dir, int port, int upnp_support, int random_port) {
    return dir.Write("upnp.ini",
                     "[Settings_IntType]\nupnp_support=" + std::to_string(upnp_support) +
                         "\nrandom_upnp_port=" + std::to_string(random_port) +
                         "\nfix_port=1\nport=" + std::to_string(port) +
                         "\n[Settings_StrType]\nbind_ip=127.0.0.1\n");
}

TEST_F(ContextTest, GatewayGrantedPortIsAnnouncedAndItsMappingOutlivesReleaseButNotTheContext) {
    const int port = FindFreePorts(1);
    // The port is fixed in the configuration so that the log line and the refused first mapping
    // have a known number.
    ASSERT_NE(port, 0);
    test::FakeUpnpGateway gateway;
    gateway.ssdp.SetReply(test::SearchReply(), kIpService);
    // The listening port is taken on the gateway; a random one is granted.
    gateway.http.Script({test::DescriptionReply({kIpService}), test::SoapFault(), test::SoapOk()});
    // Fixes the draw for the random port, so the result can be computed: 16384 * 63486 / 32768 =
    // 31743, and 2049 + 31743 = 33792. It has to be in place before Init, which asks for the
    // mapping.
    ScopedRandomSource random([] { return 16384; });
    const int granted = 2049 + 16384 * 63486 / 32768;

    // A context of its own instead of the fixture's, because the test must destroy it and look at
    // the gateway afterwards. The gateway is declared earlier and so outlives it.
    auto context = std::make_unique<Context>(clock_.Source(), &registry_);
    // Must come before Init: the mapping is settled by the time Init returns, as the next check of
    // the port shows.
    context->SetUpnpEnvironment(gateway.Environment(DefaultClock()));
    ASSERT_TRUE(context->Init(UpnpConfig(dir_, port, 1, 1).c_str()));
    EXPECT_EQ(context->ListenPort(), granted);
    const std::string log = ReadFile(context->LogPath());
    EXPECT_NE(log.find("Added UPnP NAT Support: (TCP Port) NAT ROUTER/FIREWALL:" +
                       std::to_string(granted) + " -> " + std::to_string(port)),
              std::string::npos)
        << log;
    // The internal client is the address the context is bound to.
    std::vector<std::string> soap = gateway.SoapRequests();
    // Two requests: the refused one for the listening port and the granted one for the random
    // port.
    ASSERT_EQ(soap.size(), 2u);
    EXPECT_NE(soap[1].find(">127.0.0.1</NewInternalClient>"), std::string::npos);

    EXPECT_EQ(context->Release(), 1);
    // Still two, so Release removed nothing; the third request appears after the object is
    // destroyed.
    EXPECT_EQ(gateway.SoapRequests().size(), 2u);
    context.reset();
    soap = gateway.SoapRequests();
    ASSERT_EQ(soap.size(), 3u);
    EXPECT_NE(soap[2].find("#DeletePortMapping\""), std::string::npos);
    EXPECT_NE(soap[2].find(">" + std::to_string(granted) + "</NewExternalPort>"),
              std::string::npos);
}

TEST_F(ContextTest, FailedMappingIsLoggedAndKeepsTheListeningPort) {
    const int port = FindFreePorts(1);
    ASSERT_NE(port, 0);
    test::FakeUpnpGateway gateway;
    gateway.ssdp.SetReply(test::SearchReply(), kIpService);
    // The host's sole local address is given as a public-style one, not one from a private
    // network, which makes the context conclude that there is no router in front of it.
    context_.SetUpnpEnvironment(gateway.Environment(DefaultClock(), {"203.0.113.9"}));
    ASSERT_TRUE(context_.Init(UpnpConfig(dir_, port, 1, 0).c_str()));
    EXPECT_EQ(context_.ListenPort(), port);
    const std::string where = std::to_string(port) + " -> " + std::to_string(port);
    EXPECT_TRUE(Logged(1, "Error adding UPnP NAT Support: (TCP Port) NAT ROUTER/FIREWALL:" + where +
                              " (You aren't behind a Hardware Firewall or Router)"));
    // No search was sent, so the decision rests on the local address and does not wait for a
    // gateway's answer.
    EXPECT_TRUE(gateway.ssdp.Datagrams().empty());
}

TEST_F(ContextTest, WithoutUpnpSupportNothingIsAskedOfTheNetwork) {
    const int port = FindFreePorts(1);
    ASSERT_NE(port, 0);
    test::FakeUpnpGateway gateway;
    // The gateway is ready to answer, so the silence checked below comes from the setting and not
    // from a missing device.
    gateway.ssdp.SetReply(test::SearchReply());
    UpnpEnvironment environment = gateway.Environment(DefaultClock());
    // Shared and atomic because the callback is copied into the context's environment, which
    // outlives this test body, and could be called from the context's thread.
    auto looked_up = std::make_shared<std::atomic<int>>(0);
    environment.local_addresses = [looked_up] {
        ++*looked_up;
        return std::vector<std::string>{"192.168.1.2"};
    };
    context_.SetUpnpEnvironment(environment);
    ASSERT_TRUE(context_.Init(UpnpConfig(dir_, port, 0, 0).c_str()));
    // Running and releasing as well covers the thread's life, not just Init, before the counters
    // are read.
    ASSERT_TRUE(context_.Run());
    EXPECT_EQ(context_.Release(), 1);
    EXPECT_EQ(*looked_up, 0);
    EXPECT_TRUE(gateway.ssdp.Datagrams().empty());
    EXPECT_EQ(gateway.http.ConnectionCount(), 0u);
    for (const LogLine& line : Log()) EXPECT_EQ(line.text.find("UPnP"), std::string::npos);
}

}  // namespace
}  // namespace vlk
