// Peer connections of a real download task on loopback: raw peers written with plain sockets
// play the remote side (including protocol violations no real client sends). The task runs on
// the test's thread with a manual clock, pass by pass, so timers move only when the test says.

#include "kernel/peer/connection_manager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kernel/core/downloader.h"
#include "kernel/core/global_var.h"
#include "kernel/net/proxy_settings.h"
#include "kernel/platform/byte_order.h"
#include "kernel/platform/clock_source.h"
#include "support/loopback.h"
#include "support/raw_peer.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "support/test_torrent.h"

namespace vlk {
namespace {

using test::kLoopback;
using test::RawPeer;
using test::TempDir;
using test::TestPeerId;

constexpr uint32_t kPieceLength = 262144;
constexpr size_t kDataLength = 2 * kPieceLength + 90000;  // 3 pieces, the last one short
// A block of the wire: the unit a limit lets through.
constexpr double kBlock = 16384;
// Real-time bound of a wait for the task to react; reached only when the code under test hangs.
constexpr auto kHangGuard = std::chrono::seconds(30);

std::string Frame(uint8_t id, const std::string& payload) {
    std::string out(4, '\0');
    WriteBigEndian32(reinterpret_cast<uint8_t*>(out.data()),
                     static_cast<uint32_t>(payload.size() + 1));
    out.push_back(static_cast<char>(id));
    return out + payload;
}

std::string U32(uint32_t value) {
    std::string out(4, '\0');
    WriteBigEndian32(reinterpret_cast<uint8_t*>(out.data()), value);
    return out;
}

std::string Request(uint8_t id, uint32_t index, uint32_t begin, uint32_t length) {
    return Frame(id, U32(index) + U32(begin) + U32(length));
}

class ConnectionManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("VELKOR_LOG_DIR", (dir_.path() + "/logs/").c_str(), 1);
        data_ = test::MakeText(kDataLength, 7);
    }
    void TearDown() override {
        task_.reset();
        ProxyConfig::Instance().Clear();
        unsetenv("VELKOR_LOG_DIR");
    }

    // A task seeding the complete data, started on the test's thread.
    void StartSeeder(const std::string& extra_settings = "") { StartTask(true, extra_settings); }
    // A task with none of the data yet, started on the test's thread.
    void StartLeecher() { StartTask(false, ""); }
    void StartTask(bool seeding, const std::string& extra_settings) {
        if (seeding) dir_.Write("data/file.bin", data_);
        const std::string torrent =
            dir_.Write("seed.torrent",
                       test::TorrentBytes("file.bin", {{"file.bin", data_.size()}}, kPieceLength,
                                          test::PieceHashes(data_, kPieceLength), true));
        const std::string config =
            dir_.Write("config.ini", "[Settings_IntType]\nupnp_support=0\n" + extra_settings);
        task_ = std::make_unique<Downloader>(clock_.Source());
        DownloaderOptions options;
        options.torrent_path = torrent;
        options.dest_path = dir_.File("data/file.bin");
        options.config_path = config;
        options.log_name = "peers";
        options.resume_path = dir_.File("task.resume");
        ASSERT_TRUE(task_->Init(options));
        ASSERT_TRUE(task_->StartUpOnCallerThread());
        info_hash_ = task_->InfoHash();
    }

    // One pass and a short wait for the sockets or the wake, as the loop runs them: the epoll
    // set follows the sockets, the loop waits on it and on the wake, then dispatches the ready
    // sockets.
    void Pass() {
        task_->RunOnce(clock_.Now());
        ConnectionManager& connections = task_->Connections();
        connections.SyncInterest();
        pollfd waits[] = {{connections.PollFd(), POLLIN, 0}, {task_->Wakeup().fd(), POLLIN, 0}};
        ::poll(waits, 2, 1);
        // Consumed before the pass looks for the work that came with it.
        if (waits[1].revents != 0) task_->Wakeup().Clear();
        connections.PollNow();
    }
    // Runs passes until done() holds; false when the hang guard ran out.
    bool PassUntil(const std::function<bool()>& done) {
        const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
        while (!done()) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            Pass();
        }
        return true;
    }

    // Hands a connection from peer to the task the way the context does: accepted on a
    // listener of the test, then given to the task. handed, when given, learns the task's
    // socket of the connection (it lives as long as the connection).
    void ConnectIncoming(RawPeer& peer, ConnectionSocket** handed = nullptr) {
        ConnectionSocket listener;
        ASSERT_TRUE(listener.CreateNonBlocking());
        ASSERT_TRUE(listener.Bind(0, kLoopback));
        ASSERT_TRUE(listener.Listen(64));
        ASSERT_TRUE(peer.Connect(listener.LocalPort()));
        ASSERT_TRUE(test::WaitFor(listener.handle(), POLLIN));
        auto socket = std::make_unique<ConnectionSocket>(clock_.Source());
        ASSERT_TRUE(listener.AcceptInto(*socket));
        if (handed != nullptr) *handed = socket.get();
        task_->AddIncomingConnection(std::move(socket));
    }

    // An incoming peer with the test id n whose handshake the task has accepted; handed as
    // for ConnectIncoming.
    void Greet(RawPeer& peer, int n, ConnectionSocket** handed = nullptr) {
        ConnectIncoming(peer, handed);
        EXPECT_TRUE(peer.SendHandshake(info_hash_, TestPeerId(n)));
        ASSERT_TRUE(HandshakeDone(peer));
    }

    // Passes until the peer got our handshake and the bitfield.
    bool HandshakeDone(RawPeer& peer) {
        return PassUntil([&] {
                   peer.Drain();
                   return peer.closed() || peer.in().size() >= 68 + 6;
               }) &&
               !peer.closed();
    }

    // Sends interested and passes until the task unchokes the peer. A choked peer that becomes
    // interested waits for the choker's next round: the clock moves a second at a time until
    // then.
    bool Unchoked(RawPeer& peer) {
        EXPECT_TRUE(peer.Send(Frame(2, "")));
        // The latest choke or unchoke tells: a connection may be unchoked for a moment before
        // it declares interest, and choked again.
        bool unchoked = false;
        auto seen = [&] {
            peer.Drain();
            while (auto message = peer.NextMessage()) {
                if (message->id == 0 || message->id == 1) unchoked = message->id == 1;
            }
            return unchoked || peer.closed();
        };
        // A second at a time: an unchoked peer that asks for nothing for 10 s loses its slot.
        for (int second = 0; second < 60 && !seen(); ++second) {
            for (int pass = 0; pass < 5 && !seen(); ++pass) Pass();
            if (!seen()) clock_.Advance(1);
        }
        return PassUntil(seen) && unchoked;
    }

    // Passes until a piece message arrives; returns its payload.
    std::optional<std::string> NextPiece(RawPeer& peer) {
        std::optional<std::string> piece;
        PassUntil([&] {
            peer.Drain();
            while (auto message = peer.NextMessage()) {
                if (message->id == 7) {
                    piece = message->payload;
                    return true;
                }
            }
            return peer.closed();
        });
        return piece;
    }

    std::string Log() const { return test::ReadFile(task_->LogPath()); }

    // Bytes that total() counts in each second of the task's clock, over seconds seconds, while
    // serve() plays the remote's part pass by pass. The limit's allowance is used up first (its
    // burst, and what the clock refilled while the peer was set up), so each second starts with an
    // empty bucket; a second ends when all but one block of limit bytes have been counted (the
    // short last block of the torrent may leave the rest of a block's allowance to the next
    // second) and a few more passes brought whatever else the limit allows.
    std::vector<uint64_t> BytesPerSecond(double limit, int seconds,
                                         const std::function<uint64_t()>& total,
                                         const std::function<void()>& serve) {
        const auto settle = [&] {
            for (int pass = 0; pass < 20; ++pass) {
                serve();
                Pass();
            }
        };
        const auto reach = [&](uint64_t bytes) {
            EXPECT_TRUE(PassUntil([&] {
                serve();
                return total() >= bytes;
            })) << "stuck at "
                << total() << " of " << bytes;
        };
        reach(static_cast<uint64_t>(limit - kBlock));
        settle();
        std::vector<uint64_t> counted;
        for (int second = 0; second < seconds; ++second) {
            const uint64_t before = total();
            clock_.Advance(1.0);
            reach(before + static_cast<uint64_t>(limit - kBlock));
            settle();
            counted.push_back(total() - before);
        }
        return counted;
    }

    TempDir dir_;
    ManualClock clock_;
    std::string data_;
    std::unique_ptr<Downloader> task_;
    Sha1Hash info_hash_{};
};

// Bytes the kernel holds for socket that its owner has not read.
int Unread(const ConnectionSocket& socket) {
    int bytes = 0;
    return ::ioctl(socket.handle(), FIONREAD, &bytes) == 0 ? bytes : -1;
}

std::string Line(const char* text, int port) {
    return std::string(text) + "127.0.0.1:" + std::to_string(port);
}

TEST_F(ConnectionManagerTest, EachViolationClosesWithItsLogTextAndHarmlessMessagesDoNot) {
    StartSeeder("min_uploads=0\n");
    const PeerId own = TheGlobalVar().LocalPeerId();
    std::string wrong_hash(20, 'w');
    Sha1Hash wrong{};
    std::memcpy(wrong.data(), wrong_hash.data(), 20);

    enum class Hello { kValid, kOwnId, kZeroId, kWrongHash };
    struct Row {
        const char* name;
        Hello hello;
        bool unchoke_first;
        std::string then_send;
        const char* closed_with;  // null: the connection stays and a request is served
        uint32_t served_length = 16384;
        // then_send goes out with the handshake, so it is read before any choke decision is
        // carried out: the connection is still choked.
        bool with_hello = false;
    };
    const std::string big_l = U32(8388609) + "\x07";
    // The peers that stay (interested and served) come first: with min_uploads 0 a new peer
    // that is not interested then stays choked, so the choked request can be shown.
    const Row rows[] = {
        {"request of 131072 bytes is served", Hello::kValid, false, "", nullptr, 131072},
        {"stray cancel and unknown id", Hello::kValid, false,
         Request(8, 0, 0, 16384) + Frame(20, "whatever"), nullptr},
        {"later bitfield that only adds pieces", Hello::kValid, false,
         Frame(5, std::string(1, '\x80')) + Frame(4, U32(1)) + Frame(5, std::string(1, '\xC0')),
         nullptr},
        {"own peer id", Hello::kOwnId, false, "", "Peer ID is identical with myself: "},
        {"zero peer id", Hello::kZeroId, false, "", "Peer ID is already in peer queue: "},
        {"wrong info hash", Hello::kWrongHash, false, "", "INFOHASH is illegal: "},
        {"L above max_message_length", Hello::kValid, false, big_l, "Received data is invalid: "},
        // Refused as soon as the id is in: no body is sent.
        {"piece longer than any block we request", Hello::kValid, false,
         U32(9 + 16384 + 1) + "\x07", "Received data is invalid: "},
        {"bitfield longer than the torrent's", Hello::kValid, false, U32(8388608) + "\x05",
         "Received data is invalid: "},
        {"peer list of 256 entries", Hello::kValid, false, U32(1 + 6 * 256) + "\x82",
         "Received data is invalid: "},
        {"bitfield that takes an announced piece away", Hello::kValid, false,
         Frame(4, U32(1)) + Frame(5, std::string(1, '\x80')), "Received data is invalid: "},
        {"bitfield of wrong length", Hello::kValid, false, Frame(5, std::string(2, '\0')),
         "Received data is invalid: "},
        {"have with a bad index", Hello::kValid, false, Frame(4, U32(3)),
         "Received data is invalid: "},
        {"request of 131073 bytes", Hello::kValid, true, Request(6, 0, 0, 131073),
         "Received data is invalid: "},
        {"request while not interested", Hello::kValid, true,
         Frame(3, "") + Request(6, 0, 0, 16384), "Received data is invalid: "},
        {"request while choked is dropped", Hello::kValid, false, Request(6, 1, 16384, 16384),
         nullptr, 16384, true},
    };
    int n = 0;
    std::vector<std::unique_ptr<RawPeer>> peers_kept;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RawPeer& peer = *peers_kept.emplace_back(std::make_unique<RawPeer>());
        ConnectIncoming(peer);
        const int port = peer.LocalPort();
        const PeerId id = row.hello == Hello::kOwnId    ? own
                          : row.hello == Hello::kZeroId ? PeerId{}
                                                        : TestPeerId(++n);
        EXPECT_TRUE(peer.SendHandshake(row.hello == Hello::kWrongHash ? wrong : info_hash_, id));
        if (row.with_hello) {
            EXPECT_TRUE(peer.Send(row.then_send));
        }
        if (row.hello == Hello::kValid) {
            ASSERT_TRUE(HandshakeDone(peer));
            if (row.unchoke_first) {
                ASSERT_TRUE(Unchoked(peer));
            }
        }
        if (!row.then_send.empty() && !row.with_hello) {
            EXPECT_TRUE(peer.Send(row.then_send));
        }
        if (row.closed_with != nullptr) {
            ASSERT_TRUE(PassUntil([&] {
                peer.Drain();
                return peer.closed();
            }));
            const std::string log = Log();
            EXPECT_NE(std::string::npos, log.find(Line(row.closed_with, port))) << log;
            if (row.hello != Hello::kValid) {
                EXPECT_NE(std::string::npos, log.find(Line("Authorization failed: ", port)));
            }
            continue;
        }
        ASSERT_TRUE(Unchoked(peer));
        EXPECT_TRUE(peer.Send(Request(6, 0, 0, row.served_length)));
        const std::optional<std::string> piece = NextPiece(peer);
        ASSERT_TRUE(piece.has_value());
        // The first piece to arrive answers the request sent unchoked: index 0, begin 0.
        EXPECT_EQ(U32(0) + U32(0) + data_.substr(0, row.served_length), *piece);
        EXPECT_FALSE(peer.closed());
    }
    // The valid peers that stayed are listed with their client names.
    const std::vector<PeerSnapshot> peers = task_->Connections().Snapshot(100);
    ASSERT_EQ(4u, peers.size());
    EXPECT_EQ("LibTorrent 1.0.0.0", peers[0].client);
    EXPECT_FALSE(peers[0].outgoing);
}

TEST_F(ConnectionManagerTest, PeerPiecesAndCountersFollowTheRemote) {
    StartSeeder();
    RawPeer peer;
    ASSERT_NO_FATAL_FAILURE(Greet(peer, 1));
    // Our handshake carries our id, and our bitfield (3 pieces, all present) follows.
    auto bitfield = peer.NextMessage();  // takes the handshake first
    EXPECT_EQ(std::string(TheGlobalVar().LocalPeerId().view()), peer.handshake().substr(48, 20));
    ASSERT_TRUE(bitfield.has_value());
    EXPECT_EQ(5, bitfield->id);
    EXPECT_EQ(std::string(1, '\xE0'), bitfield->payload);

    EXPECT_TRUE(peer.Send(Frame(5, std::string(1, '\x80'))));
    EXPECT_TRUE(peer.Send(Frame(4, U32(2))));
    ASSERT_TRUE(PassUntil([&] {
        auto peers = task_->Connections().Snapshot(1);
        return !peers.empty() && peers[0].have_bytes == kPieceLength + 90000;
    }));
    const ConnectionCounts counts = task_->Connections().Counts();
    EXPECT_EQ(1, counts.connected);
    EXPECT_EQ(1, counts.incoming_connected);
    EXPECT_EQ(0, counts.outgoing_connected);
}

// A message of an unknown id is accepted with the largest allowed L and streamed past as it
// arrives: while the peer is in the middle of one, the connection holds no receive buffer, and
// the message after it is handled.
TEST_F(ConnectionManagerTest, AnUnknownMessageIsStreamedPastNotHeld) {
    StartSeeder();
    RawPeer peer;
    ConnectionSocket* socket = nullptr;
    ASSERT_NO_FATAL_FAILURE(Greet(peer, 1, &socket));
    // Half of the message, then (once the task has read that half) the rest and a have, each
    // sent from a thread: the task thread (this one) reads while the kernel buffers fill.
    const size_t half = 4 << 20;
    const std::string parts[] = {U32(8388608) + "\xC8" + std::string(half, 'x'),
                                 std::string(8388607 - half, 'y') + Frame(4, U32(2))};
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        EXPECT_TRUE(peer.Send(parts[0]));
        sent = true;
    });
    // Every byte of the first half has been read by the task.
    const bool read_half =
        PassUntil([&] { return sent && peer.Unsent() == 0 && Unread(*socket) == 0; });
    if (!read_half) peer.Shutdown();  // lets the sender end
    sender.join();
    ASSERT_TRUE(read_half);
    EXPECT_EQ(0, socket->receive_buffer().capacity());

    std::thread rest([&] { EXPECT_TRUE(peer.Send(parts[1])); });
    const bool have_seen = PassUntil([&] {
        auto peers = task_->Connections().Snapshot(1);
        return !peers.empty() && peers[0].have_bytes == 90000;
    });
    if (!have_seen) peer.Shutdown();
    rest.join();
    ASSERT_TRUE(have_seen);
    EXPECT_EQ(0, socket->receive_buffer().capacity());
    peer.Drain();
    EXPECT_FALSE(peer.closed());
}

// A peer's last message, sent together with its close, is still parsed: a seed that announces
// its pieces and hangs up at once is remembered as a departed seed.
TEST_F(ConnectionManagerTest, MessagesThatArriveWithTheCloseAreParsed) {
    StartSeeder();
    RawPeer peer;
    ASSERT_NO_FATAL_FAILURE(Greet(peer, 1));
    const int port = peer.LocalPort();
    EXPECT_TRUE(peer.Send(Frame(5, std::string(1, '\xE0'))));
    peer.Close();
    ASSERT_TRUE(PassUntil([&] { return task_->Connections().ConnectionCount() == 0; }));
    EXPECT_EQ(1u, task_->Connections().DepartedSeedCount()) << Log();
    EXPECT_NE(std::string::npos, Log().find(Line("Peer is closed: ", port)));
}

size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

TEST_F(ConnectionManagerTest, UnreachableAddressIsTriedThreeTimesThenDropped) {
    StartSeeder("socket_try_connection=3\n");
    test::RefusingPort refusing;
    task_->AddSource(kLoopback, refusing.port(), nullptr);
    EXPECT_EQ(1u, task_->Connections().Queue().Size());
    const std::string tried = Line("Try connecting: ", refusing.port());
    const std::string failed = Line("Connection is failed: ", refusing.port());
    auto failures_reach = [&](size_t n) {
        return PassUntil([&] { return Count(Log(), failed) >= n; });
    };

    clock_.Advance(0.3);  // the dialer's first run takes it at once
    ASSERT_TRUE(failures_reach(1));
    // Each retry comes exactly when due: 40 s after the first failure, then 60 s after the
    // second; the dialer runs in between without dialling.
    const struct {
        double wait_before;
        double wait_due;
    } retries[] = {{39.0, 1.0}, {59.0, 1.0}};
    size_t attempts = 1;
    for (const auto& retry : retries) {
        clock_.Advance(retry.wait_before);
        Pass();
        Pass();
        EXPECT_EQ(attempts, Count(Log(), tried));
        clock_.Advance(retry.wait_due);
        ASSERT_TRUE(failures_reach(++attempts));
        EXPECT_EQ(attempts, Count(Log(), tried));
    }
    EXPECT_EQ(0u, task_->Connections().Queue().Size());
    clock_.Advance(600);
    Pass();
    Pass();
    EXPECT_EQ(3u, Count(Log(), tried));
    EXPECT_EQ(0, task_->Connections().Counts().connecting);
}

TEST_F(ConnectionManagerTest, SilentRemoteIsClosedAfterTheHandshakeLimitBothWays) {
    StartSeeder();
    // Outgoing: the remote accepts the TCP connection and never answers our handshake.
    test::Listener listener;
    task_->AddSource(kLoopback, listener.port(), nullptr);
    clock_.Advance(0.3);
    ASSERT_TRUE(PassUntil([&] { return task_->Connections().Counts().outgoing_connected == 1; }));
    RawPeer outgoing;
    {
        Socket accepted;
        ASSERT_TRUE(listener.AcceptInto(accepted));
        outgoing.Adopt(accepted.Detach());
    }
    // The handshake head goes out (our id follows the remote's handshake).
    ASSERT_TRUE(PassUntil([&] {
        outgoing.Drain();
        return outgoing.in().size() >= 48;
    }));
    EXPECT_EQ(48u, outgoing.in().size());

    // Incoming: the remote sends its handshake head and never its peer id.
    RawPeer incoming;
    ConnectIncoming(incoming);
    std::string head(1, '\x13');
    head += "BitTorrent protocol" + std::string(8, '\0');
    head.append(reinterpret_cast<const char*>(info_hash_.data()), 20);
    EXPECT_TRUE(incoming.Send(head));
    ASSERT_TRUE(PassUntil([&] {
        incoming.Drain();
        return incoming.in().size() >= 68;
    }));
    EXPECT_EQ(2, task_->Connections().Counts().connected);

    clock_.Advance(9.9);
    Pass();
    EXPECT_EQ(2, task_->Connections().Counts().connected);
    clock_.Advance(0.1);
    ASSERT_TRUE(PassUntil([&] {
        outgoing.Drain();
        incoming.Drain();
        return outgoing.closed() && incoming.closed();
    }));
    const std::string log = Log();
    EXPECT_NE(std::string::npos, log.find(Line("Connection is timeout, close: ", listener.port())))
        << log;
    EXPECT_NE(std::string::npos,
              log.find(Line("Connection is timeout, close: ", incoming.LocalPort())));
    const ConnectionCounts counts = task_->Connections().Counts();
    EXPECT_EQ(0, counts.connected);
    EXPECT_EQ(0, counts.outgoing_connected);
    EXPECT_EQ(0, counts.incoming_connected);
    EXPECT_EQ(0, counts.connecting);
}

TEST_F(ConnectionManagerTest, SourcesPassTheFilterAndIncomingPeersTheLimit) {
    StartSeeder("max_allow_in=1\n");
    const LocalEndpoint local = task_->Local();
    const struct {
        const char* ip;
        int port;
        const PeerId* id;
        bool queued;
    } rows[] = {
        {"10.0.0.1", 6881, nullptr, true},
        {"255.255.255.255", 6881, nullptr, false},
        {"10.0.0.1", 0, nullptr, false},
        {"10.0.0.2", 6881, &local.peer_id, false},
        {"127.0.0.1", local.listen_port, nullptr, false},
        {"127.0.0.1", local.listen_port + 1, nullptr, true},
    };
    size_t expected = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.ip) + ":" + std::to_string(row.port));
        task_->AddSource(row.ip, row.port, row.id ? row.id->bytes.data() : nullptr);
        expected += row.queued ? 1 : 0;
        EXPECT_EQ(expected, task_->Connections().Queue().Size());
    }

    // max_allow_in 1: accepted while at most one connection is up, so the third is refused.
    RawPeer peers[3];
    for (RawPeer& peer : peers) ConnectIncoming(peer);
    Pass();
    ASSERT_TRUE(PassUntil([&] {
        peers[2].Drain();
        return peers[2].closed();
    }));
    EXPECT_EQ(2, task_->Connections().Counts().incoming_connected);

    // A paused task still takes sources; a released one does not.
    task_->Pause();
    task_->AddSource("10.0.0.3", 6881, nullptr);
    EXPECT_EQ(expected + 1, task_->Connections().Queue().Size());
    task_->Release();
    task_->AddSource("10.0.0.4", 6881, nullptr);
    EXPECT_EQ(0u, task_->Connections().Queue().Size());
}

TEST_F(ConnectionManagerTest, ReleaseClosesFiftyConnections) {
    StartSeeder("max_allow_in=100\n");
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < 50; ++i) {
        peers.push_back(std::make_unique<RawPeer>());
        ConnectIncoming(*peers.back());
        EXPECT_TRUE(peers.back()->SendHandshake(info_hash_, TestPeerId(i)));
    }
    ASSERT_TRUE(PassUntil([&] { return task_->Connections().Snapshot(100).size() == 50; }));
    // Every peer is served in the same pass: a have reaches the task from each.
    for (auto& peer : peers) EXPECT_TRUE(peer->Send(Frame(4, U32(1))));
    ASSERT_TRUE(PassUntil([&] {
        for (const PeerSnapshot& peer : task_->Connections().Snapshot(100))
            if (peer.have_bytes != kPieceLength) return false;
        return true;
    }));

    EXPECT_EQ(1, task_->Release());
    const ConnectionCounts counts = task_->Connections().Counts();
    EXPECT_EQ(0, counts.connected);
    EXPECT_EQ(0u, task_->Connections().ConnectionCount());
    // Closed by us: each remote reads the end of the stream after what was in flight.
    for (auto& peer : peers) EXPECT_TRUE(peer->WaitClosed());
}

std::string PeerList(const std::vector<std::pair<std::string, int>>& entries) {
    std::string payload;
    for (const auto& [ip, port] : entries) {
        in_addr address{};
        EXPECT_EQ(1, inet_pton(AF_INET, ip.c_str(), &address));
        payload.append(reinterpret_cast<const char*>(&address.s_addr), 4);
        payload.push_back(static_cast<char>(port >> 8));
        payload.push_back(static_cast<char>(port & 0xFF));
    }
    return Frame(130, payload);
}

TEST_F(ConnectionManagerTest, PeerListsAreTakenOnlyAsTheAnswerToOurRequest) {
    // max_initiate 0: nothing is dialled, so the queue shows what was taken.
    StartSeeder("max_allow_in=75\nmax_initiate=0\n");
    RawPeer peer;
    ConnectIncoming(peer);
    PeerId family;
    std::memcpy(family.bytes.data(), "*QLN065-raw-peer-001", PeerId::kLength);
    EXPECT_TRUE(peer.SendHandshake(info_hash_, family));
    ASSERT_TRUE(HandshakeDone(peer));
    EXPECT_TRUE(peer.Send(Frame(128, "xMoravane!")));
    const auto queued = [&] { return task_->Connections().Queue().Size(); };

    // Messages are handled in order: once a have sent after a list shows, the list was seen.
    const auto send_then_have = [&](const std::string& list, uint32_t piece) {
        EXPECT_TRUE(peer.Send(list + Frame(4, U32(piece))));
        return PassUntil([&] {
            const std::vector<PeerSnapshot> peers = task_->Connections().Snapshot(1);
            return peer.closed() ||
                   (peers.size() == 1 && peers[0].have_bytes == (piece + 1) * kPieceLength);
        });
    };

    // Nobody asked: ignored.
    ASSERT_TRUE(send_then_have(PeerList({{"127.0.1.1", 7001}, {"127.0.1.2", 7002}}), 0));
    EXPECT_EQ(0u, queued());

    // The exchange timer asks: 2 x (75 - 1 connected) = 148 addresses wanted.
    clock_.Advance(5);
    std::optional<RawPeer::Message> request;
    ASSERT_TRUE(PassUntil([&] {
        peer.Drain();
        while (auto message = peer.NextMessage()) {
            if (message->id == 129) request = message;
        }
        return request.has_value() || peer.closed();
    }));
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(std::string("\x00\x94", 2), request->payload);

    // The answer: duplicates, our own connection to the peer and 240 more; 148 distinct
    // entries are looked at and the connected one is dropped.
    std::vector<std::pair<std::string, int>> entries = {{"127.0.1.1", 7001},
                                                        {"127.0.1.1", 7001},
                                                        {"127.0.1.2", 7002},
                                                        {"127.0.0.1", peer.LocalPort()}};
    for (int i = 0; i < 240; ++i)
        entries.emplace_back("127.0.2." + std::to_string(i % 250), 7100 + i);
    EXPECT_TRUE(peer.Send(PeerList(entries)));
    ASSERT_TRUE(PassUntil([&] { return queued() > 0 || peer.closed(); }));
    EXPECT_EQ(147u, queued());

    // The answer came: a further list is not asked for.
    ASSERT_TRUE(send_then_have(PeerList({{"127.0.3.1", 7001}}), 1));
    EXPECT_EQ(147u, queued());
    EXPECT_FALSE(peer.closed());
}

TEST_F(ConnectionManagerTest, DialerKeepsAtMostMaxInitiateOutgoingConnections) {
    StartSeeder("max_initiate=2\n");
    // Listeners that take the connection and never answer: each stays up until the
    // handshake limit.
    test::Listener listeners[3];
    for (test::Listener& listener : listeners)
        task_->AddSource(kLoopback, listener.port(), nullptr);
    EXPECT_EQ(3u, task_->Connections().Queue().Size());
    const auto outgoing = [&] {
        const ConnectionCounts counts = task_->Connections().Counts();
        return counts.connecting + counts.outgoing_connected;
    };
    for (int run = 0; run < 10; ++run) {
        clock_.Advance(0.3);
        Pass();
        Pass();
        EXPECT_LE(outgoing(), 2);
    }
    EXPECT_EQ(2, outgoing());
    EXPECT_EQ(1u, task_->Connections().Queue().Size());
}

TEST_F(ConnectionManagerTest, OutgoingConnectionsTakeTheProxyMeantForPeers) {
    struct Row {
        const char* what;
        int type;
        int only_tracker;
        bool through_proxy;
        std::string first_bytes;  // what the side reached receives first
    };
    const Row rows[] = {
        {"SOCKS5 for peers", 3, 0, true, test::Bytes({5, 1, 0})},
        {"SOCKS4 for peers", 1, 0, true, test::Bytes({4, 1})},
        {"SOCKS5 for trackers only", 3, 1, false,
         "\x13"
         "BitTorrent protocol"},
        {"no proxy type", 7, 0, false,
         "\x13"
         "BitTorrent protocol"},
    };
    StartSeeder();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        test::Listener proxy;
        test::Listener target;
        ProxyConfig::Instance().SetProxy(row.type, kLoopback, proxy.port());
        ProxyConfig::Instance().SetOnlyTracker(row.only_tracker);
        task_->AddSource(kLoopback, target.port(), nullptr);
        test::Listener& reached = row.through_proxy ? proxy : target;
        const auto pending = [](test::Listener& listener) {
            pollfd entry{listener.socket().handle(), POLLIN, 0};
            return ::poll(&entry, 1, 0) == 1;
        };
        // The dialer's next turn comes as the clock moves.
        ASSERT_TRUE(PassUntil([&] {
            if (pending(proxy) || pending(target)) return true;
            clock_.Advance(0.1);
            return false;
        }));
        EXPECT_TRUE(pending(reached));
        Socket accepted;
        ASSERT_TRUE(reached.AcceptInto(accepted));
        std::string received;
        ASSERT_TRUE(PassUntil([&] {
            pollfd entry{accepted.handle(), POLLIN, 0};
            if (::poll(&entry, 1, 0) == 1) {
                char bytes[256];
                const int got = accepted.Receive(bytes, sizeof bytes, 0);
                if (got <= 0) return true;
                received.append(bytes, static_cast<size_t>(got));
            }
            return received.size() >= row.first_bytes.size();
        }));
        EXPECT_EQ(received.substr(0, row.first_bytes.size()), row.first_bytes);
    }
}

TEST_F(ConnectionManagerTest, ConnectLimitIsAtLeastOneSecond) {
    // socket_timeout 0.5 would give 0 ms and fail every attempt at once.
    StartSeeder("[Settings_FloatType]\nsocket_timeout=0.5\n");
    test::FullBacklogListener listener;
    task_->AddSource(kLoopback, listener.port(), nullptr);
    clock_.Advance(0.3);
    ASSERT_TRUE(PassUntil([&] { return task_->Connections().Counts().connecting == 1; }));
    for (int i = 0; i < 5; ++i) Pass();
    EXPECT_EQ(1, task_->Connections().Counts().connecting);
    clock_.Advance(1.0);
    ASSERT_TRUE(PassUntil([&] { return task_->Connections().Counts().connecting == 0; }));
    EXPECT_NE(std::string::npos, Log().find(Line("Connection is failed: ", listener.port())));
}

TEST_F(ConnectionManagerTest, UploadRateOfAFreshPeerHasTheUploadHeadStart) {
    // upload_rate_fudge 5 (the default): one block sent at once reads as a fifth of its
    // size per second, not its whole size.
    StartSeeder();
    RawPeer peer;
    ConnectIncoming(peer);
    EXPECT_TRUE(peer.SendHandshake(info_hash_, TestPeerId(1)));
    ASSERT_TRUE(HandshakeDone(peer));
    ASSERT_TRUE(Unchoked(peer));
    EXPECT_TRUE(peer.Send(Request(6, 0, 0, 16384)));
    ASSERT_TRUE(NextPiece(peer).has_value());
    const std::vector<PeerSnapshot> peers = task_->Connections().Snapshot(1);
    ASSERT_EQ(1u, peers.size());
    EXPECT_GT(peers[0].upload_rate, 0);
    EXPECT_LT(peers[0].upload_rate, 16384.0 / 4);
}

TEST_F(ConnectionManagerTest, TheUploadLimitHoldsTheBytesSentPerSecondNearIt) {
    // 64 KiB/s: four blocks in each second of the task's clock, though the peer asks for 32 at
    // once and reads everything.
    constexpr double kLimit = 4 * kBlock;
    StartSeeder();
    task_->SetFixMaxUploadRate(kLimit);
    RawPeer peer;
    ASSERT_NO_FATAL_FAILURE(Greet(peer, 1));
    ASSERT_TRUE(Unchoked(peer));
    std::string asks;
    for (uint32_t piece = 0; piece < 2; ++piece) {
        for (uint32_t begin = 0; begin < kPieceLength; begin += 16384)
            asks += Request(6, piece, begin, 16384);
    }
    EXPECT_TRUE(peer.Send(asks));
    const auto read_all = [&] {
        peer.Drain();
        while (peer.NextMessage()) {
        }
    };
    const std::vector<uint64_t> sent = BytesPerSecond(
        kLimit, 4, [&] { return task_->UploadMeasure().Total(); }, read_all);
    for (uint64_t bytes : sent) EXPECT_NEAR(kLimit, static_cast<double>(bytes), kBlock);
    EXPECT_FALSE(peer.closed());
}

TEST_F(ConnectionManagerTest, ADownloadLimitHoldsRequestsBackUntilTheClockRefillsIt) {
    // A remote with every piece answers each request at once: the task asks for four blocks in
    // each second of its clock (64 KiB/s), and for nothing more while the clock stands still.
    constexpr double kLimit = 4 * kBlock;
    StartLeecher();
    task_->SetFixMaxDownloadRate(kLimit);
    RawPeer peer;
    ASSERT_NO_FATAL_FAILURE(ConnectIncoming(peer));
    EXPECT_TRUE(peer.SendHandshake(info_hash_, TestPeerId(1)));
    ASSERT_TRUE(PassUntil([&] {
        peer.Drain();
        return peer.closed() || peer.in().size() >= RawPeer::kHandshakeBytes;
    }));
    EXPECT_TRUE(peer.Send(Frame(5, std::string(1, '\xE0')) + Frame(1, "")));
    const auto answer = [&] { EXPECT_TRUE(peer.AnswerRequests(data_, kPieceLength)); };
    const std::vector<uint64_t> received = BytesPerSecond(
        kLimit, 4, [&] { return task_->DownloadMeasure().Total(); }, answer);
    for (uint64_t bytes : received) EXPECT_NEAR(kLimit, static_cast<double>(bytes), kBlock);
}

TEST_F(ConnectionManagerTest, PeersThatNeverReadGiveUpTheirUploadSlots) {
    StartSeeder("max_uploads=2\nmin_uploads=0\n");
    // Two peers take both upload slots, ask for a block 2000 times and never read what comes.
    std::string asks;
    for (int i = 0; i < 2000; ++i) asks += Request(6, 0, 0, 16384);
    std::vector<std::unique_ptr<RawPeer>> stuck;
    for (int i = 0; i < 2; ++i) {
        RawPeer& peer = *stuck.emplace_back(std::make_unique<RawPeer>());
        peer.SetReceiveBuffer(4096);
        ConnectIncoming(peer);
        EXPECT_TRUE(peer.SendHandshake(info_hash_, TestPeerId(i)));
        ASSERT_TRUE(HandshakeDone(peer));
        ASSERT_TRUE(Unchoked(peer));
        EXPECT_TRUE(peer.Send(asks));
    }
    // They fill what the system buffers hold and stop there.
    const auto run_for = [&](double seconds) {
        for (double t = 0; t < seconds; t += 1.0) {
            clock_.Advance(1.0);
            for (int pass = 0; pass < 5; ++pass) Pass();
        }
    };
    run_for(10);

    // A leecher that reads arrives: within two rounds it is unchoked.
    RawPeer reader;
    ConnectIncoming(reader);
    EXPECT_TRUE(reader.SendHandshake(info_hash_, TestPeerId(10)));
    ASSERT_TRUE(HandshakeDone(reader));
    EXPECT_TRUE(reader.Send(Frame(2, "")));
    // The latest choke or unchoke tells (a connection may be unchoked for a moment before it
    // declares interest).
    bool unchoked = false;
    for (int round = 0; round < 2 && !unchoked; ++round) {
        run_for(10);
        reader.Drain();
        while (auto message = reader.NextMessage()) {
            if (message->id == 0 || message->id == 1) unchoked = message->id == 1;
        }
    }
    ASSERT_TRUE(unchoked);
    EXPECT_TRUE(reader.Send(Request(6, 0, 0, 16384)));
    ASSERT_TRUE(NextPiece(reader).has_value());
}

TEST(ReplaceChoiceTest, MutePeersGoAtOnceThoseThatSpokeAfterTheGrace) {
    using Candidate = ConnectionManager::ReplaceCandidate;
    constexpr double kNow = 100;
    constexpr double kGrace = 10;
    // connected_since, last_receive_time, idle, mute
    const Candidate mute_new{99.5, 99.5, true, true};
    const Candidate mute_older{95, 95, true, true};
    const Candidate spoke_new{95, 96, true, false};
    const Candidate spoke_old{50, 80, true, false};
    const Candidate spoke_old_quiet{50, 60, true, false};
    const Candidate useful_old{50, 60, false, false};
    const Candidate not_connected{-1, 0, true, false};
    struct Row {
        const char* what;
        std::vector<Candidate> peers;
        std::optional<size_t> chosen;
    };
    const Row rows[] = {
        {"nobody", {}, std::nullopt},
        {"a mute newcomer goes within the grace", {spoke_new, mute_new}, 1},
        {"a peer that spoke is kept within the grace", {spoke_new}, std::nullopt},
        {"past the grace a peer that spoke goes", {spoke_new, spoke_old}, 1},
        {"mute before spoke, even when heard from later", {spoke_old_quiet, mute_new}, 1},
        {"of two mute, the one heard from longest ago", {mute_new, mute_older}, 1},
        {"of two past the grace, the one heard from longest ago", {spoke_old, spoke_old_quiet}, 1},
        {"useful and unconnected peers never go", {useful_old, not_connected}, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(ConnectionManager::ChooseReplaced(row.peers, kNow, kGrace), row.chosen);
    }
}

// A peer that sends nothing at all after its handshake (not even a bitfield or have-none) is of
// no use and gives its place to a newcomer at once, without the grace; a keep-alive says
// nothing either.
TEST_F(ConnectionManagerTest, AtTheLimitAMutePeerMakesRoomAtOnce) {
    StartSeeder("max_allow_in=2\n");
    const std::string no_pieces = Frame(5, std::string(1, '\0'));
    const auto arrive = [&](RawPeer& peer, int n, const std::string& after_handshake) {
        ConnectIncoming(peer);
        EXPECT_TRUE(peer.SendHandshake(info_hash_, TestPeerId(n)));
        // A refused newcomer may be closed before this goes out.
        if (!after_handshake.empty()) static_cast<void>(peer.Send(after_handshake));
        return PassUntil([&] {
            peer.Drain();
            return peer.closed() || peer.in().size() >= 68 + 6;
        });
    };
    RawPeer spoke_a, mute_b, keep_alive_c;
    ASSERT_TRUE(arrive(spoke_a, 1, no_pieces));
    ASSERT_TRUE(arrive(mute_b, 2, ""));
    ASSERT_TRUE(arrive(keep_alive_c, 3, ""));
    EXPECT_EQ(3, task_->Connections().Counts().connected);
    clock_.Advance(1);  // within the grace: c is heard from last
    EXPECT_TRUE(keep_alive_c.Send(U32(0)));
    Pass();
    Pass();

    // Newcomers that speak: b, then c make room; then a (which spoke) and the newcomers are
    // within their grace, so the third newcomer is refused.
    struct {
        RawPeer* replaced;
    } rows[] = {{&mute_b}, {&keep_alive_c}, {nullptr}};
    RawPeer newcomers[3];
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(arrive(newcomers[i], 10 + static_cast<int>(i), no_pieces));
        EXPECT_EQ(rows[i].replaced == nullptr, newcomers[i].closed());
        if (rows[i].replaced != nullptr) {
            EXPECT_TRUE(rows[i].replaced->WaitClosed());
            const int port = rows[i].replaced->LocalPort();
            EXPECT_NE(std::string::npos,
                      Log().find(Line("Peer is idle, replaced by a newcomer: ", port)));
        }
    }
    spoke_a.Drain();
    EXPECT_FALSE(spoke_a.closed());
    EXPECT_EQ(3, task_->Connections().Counts().connected);
}

TEST_F(ConnectionManagerTest, AtTheLimitANewcomerReplacesTheLongestIdleUselessPeer) {
    // max_allow_in 2: three connections are taken, a fourth only in place of an idle one. Every
    // peer here sends a bitfield of no pieces after its handshake: useless, but not mute, so the
    // grace protects it.
    StartSeeder("max_allow_in=2\n");
    const auto arrive = [&](RawPeer& peer, int n) {
        ConnectIncoming(peer);
        EXPECT_TRUE(peer.SendHandshake(info_hash_, TestPeerId(n)));
        // A refused newcomer may be closed before this goes out.
        static_cast<void>(peer.Send(Frame(5, std::string(1, '\0'))));
        return PassUntil([&] {
            peer.Drain();
            return peer.closed() || peer.in().size() >= 68 + 6;
        });
    };
    RawPeer silent_a, interested_b, silent_c;
    ASSERT_TRUE(arrive(silent_a, 1));
    ASSERT_TRUE(arrive(interested_b, 2));
    EXPECT_TRUE(interested_b.Send(Frame(2, "")));
    ASSERT_TRUE(arrive(silent_c, 3));
    EXPECT_EQ(3, task_->Connections().Counts().connected);

    // Within the grace everyone stays and the newcomer is refused.
    RawPeer early;
    ASSERT_TRUE(arrive(early, 4));
    EXPECT_TRUE(early.closed());

    clock_.Advance(10);
    EXPECT_TRUE(silent_a.Send(U32(0)));  // a keep-alive: a was heard from last
    Pass();
    Pass();
    // The longest-idle useless peer (c) makes room; then a; the interested b never does, and
    // the newcomers are within their grace.
    struct {
        RawPeer* replaced;
    } rows[] = {{&silent_c}, {&silent_a}, {nullptr}};
    RawPeer newcomers[3];
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(arrive(newcomers[i], 10 + static_cast<int>(i)));
        EXPECT_EQ(rows[i].replaced == nullptr, newcomers[i].closed());
        if (rows[i].replaced != nullptr) {
            EXPECT_TRUE(rows[i].replaced->WaitClosed());
            const int port = rows[i].replaced->LocalPort();
            EXPECT_NE(std::string::npos,
                      Log().find(Line("Peer is idle, replaced by a newcomer: ", port)));
        }
    }
    interested_b.Drain();
    EXPECT_FALSE(interested_b.closed());
    EXPECT_EQ(3, task_->Connections().Counts().connected);
}

}  // namespace
}  // namespace vlk
