/*
 * Checks UDP tracker announces at two levels: the packet builders and parsers as plain functions
 * fed with bytes, and the client in full exchanges with a scripted tracker. UdpAnnounce runs one
 * client on its own event loop with a hand-driven clock, so time passes for the client only when a
 * test calls Advance. An exchange is a connect request, whose reply supplies a connection id, then
 * an announce request carrying that id; the tracker's script gives its replies in the order
 * requests arrive, and requests beyond the script get a normal answer. Tests wait until the
 * tracker has seen a request before moving the clock, so that a time-out falls in the intended
 * step.
 */
#include "kernel/tracker/udp_tracker_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/net/event_loop.h"
#include "kernel/net/socket.h"
#include "kernel/platform/byte_order.h"
#include "kernel/platform/manual_reset_event.h"
#include "kernel/platform/random.h"
#include "kernel/tracker/http_tracker_client.h"
#include "tests/support/fake_udp_tracker.h"

namespace vlk {
namespace {

using test::FakeUdpReply;
using test::FakeUdpTracker;
using Kind = FakeUdpReply::Kind;

// Real time, unlike the client's clock: it bounds how long a broken test can block and plays no
// part in the time-outs under test.
constexpr int64_t kHangGuardMs = 20000;
// The client's constant is in milliseconds and the manual clock moves in seconds; dividing by
// 1000.0 keeps any fraction.
constexpr double kReceiveWait = UdpTrackerClient::kReceiveTimeoutMs / 1000.0;

// Gives neighbouring fields different byte patterns (the hash is 0x00 to 0x13, the peer id 0xA0 to
// 0xB3, and each counter has eight distinct bytes), so a field written at the wrong offset or in
// the wrong byte order can't compare equal by chance.
AnnounceRequest MakeRequest(std::string url) {
    AnnounceRequest request;
    request.url = std::move(url);
    for (uint8_t i = 0; i < 20; ++i) {
        request.info_hash[i] = i;
        request.peer_id[i] = static_cast<uint8_t>(0xA0 + i);
    }
    request.port = 6881;
    request.downloaded = 0x0102030405060708ull;
    request.left = 0x1112131415161718ull;
    request.uploaded = 0x2122232425262728ull;
    // Fewer connected than wanted, so a packet built from this request asks for peers; tests that
    // need the opposite raise peer_count to 50.
    request.peer_count = 3;
    request.peers_wanted = 50;
    // The capital letter is deliberate input: the event code must come out as 2 here just as it
    // does for "started".
    request.event = "Started";
    return request;
}

// One client on a loop of its own, its clock driven by hand.
class UdpAnnounce {
public:
    // The client is created on the loop thread, where all its later calls and callbacks run.
    // RunSync returns once the task has run, so client_ is set before Start can use it.
    UdpAnnounce() {
        loop_.RunSync(
            [&] { client_ = std::make_unique<UdpTrackerClient>(loop_, clock_.Source()); });
    }
    // Ends the client on its own thread while the loop still runs; left to member destruction it
    // would go on the test's thread. Nothing happens here if the callback has already reset it.
    ~UdpAnnounce() {
        loop_.RunSync([&] { client_.reset(); });
    }

    // Good for one announce per object: the callback destroys the client, so a second Start after
    // the end would go through a null pointer.
    void Start(const AnnounceRequest& request) {
        loop_.RunSync([&] {
            client_->Announce(request, [this](const AnnounceOutcome& outcome) {
                // Copied before the client is reset, since the reference may point into the
                // client. The event is set last, so a woken Wait finds the outcome and the count
                // already stored.
                outcome_ = outcome;
                ++calls_;
                client_.reset();  // as an owner does: the client ends inside its own callback
                done_.Set();
            });
        });
    }
    // Blocks until the callback has run. The outcome is then read on the loop thread, which keeps
    // the read apart from the callback's write without a lock. If the guard runs out, the
    // expectation fails and a default outcome is returned instead of reading an empty optional.
    AnnounceOutcome Wait() {
        EXPECT_TRUE(done_.Wait(kHangGuardMs));
        AnnounceOutcome outcome;
        loop_.RunSync([&] { outcome = outcome_.value_or(AnnounceOutcome{}); });
        return outcome;
    }
    // Moves the clock on and lets the client act on its time-outs.
    void Advance(double seconds) {
        // Clock and check move in one loop task, so no other loop work runs between them. The
        // client may already have ended in its callback, hence the null test.
        loop_.RunSync([&] {
            clock_.Advance(seconds);
            if (client_) client_->CheckTimeouts();
        });
    }
    // Needs an announce that has not ended, because the callback would have removed the client.
    // The client itself stays after the abort, so a later Advance still reaches its time-out
    // check.
    void Abort() {
        loop_.RunSync([&] {
            client_->Abort();
            EXPECT_FALSE(client_->IsBusy());
        });
    }
    int Calls() {
        int calls = 0;
        loop_.RunSync([&] { calls = calls_; });
        return calls;
    }

private:
    // Declared first and so destroyed last: the clock and the loop outlive the client that was
    // built on them.
    EventLoop loop_;
    ManualClock clock_;
    std::unique_ptr<UdpTrackerClient> client_;  // loop thread only, like the two below
    std::optional<AnnounceOutcome> outcome_;
    int calls_ = 0;
    ManualResetEvent done_;
};

// Reads the packets back at fixed offsets. The transaction id 70000 does not fit in 16 bits, so a
// field cut to a half word would show; the announce packet uses 65535, which must leave the upper
// half zero.
TEST(UdpTrackerPackets, RequestsCarryEachFieldAtItsOffset) {
    const UdpConnectRequest connect = BuildUdpConnectRequest(70000);
    EXPECT_EQ(0x41727101980ull, ReadBigEndian64(connect.data()));
    EXPECT_EQ(0u, ReadBigEndian32(connect.data() + 8));
    EXPECT_EQ(70000u, ReadBigEndian32(connect.data() + 12));

    AnnounceRequest request = MakeRequest("udp://x:1");
    // Each octet becomes one byte in network order, giving 0x01020304 at offset 84.
    request.report_ip = "1.2.3.4";
    const UdpAnnounceRequest packet =
        BuildUdpAnnounceRequest(request, 0xCAFEBABE12345678ull, 65535);
    const uint8_t* p = packet.data();
    EXPECT_EQ(0xCAFEBABE12345678ull, ReadBigEndian64(p));
    EXPECT_EQ(1u, ReadBigEndian32(p + 8));
    EXPECT_EQ(65535u, ReadBigEndian32(p + 12));
    EXPECT_TRUE(std::equal(request.info_hash.begin(), request.info_hash.end(), p + 16));
    EXPECT_TRUE(std::equal(request.peer_id.begin(), request.peer_id.end(), p + 36));
    EXPECT_EQ(request.downloaded, ReadBigEndian64(p + 56));
    EXPECT_EQ(request.left, ReadBigEndian64(p + 64));
    EXPECT_EQ(request.uploaded, ReadBigEndian64(p + 72));
    EXPECT_EQ(2u, ReadBigEndian32(p + 80));
    EXPECT_EQ(0x01020304u, ReadBigEndian32(p + 84));
    EXPECT_EQ(0u, ReadBigEndian32(p + 88));
    EXPECT_EQ(0xFFFFFFFFu, ReadBigEndian32(p + 92));
    EXPECT_EQ(6881u, ReadBigEndian16(p + 96));
    EXPECT_EQ(0u, ReadBigEndian16(p + 98));
}

// The event name is matched without regard to case, and an empty or unknown one gives 0. An empty
// report address gives 0, while text that is no address gives all ones. The number wanted is all
// ones while peer_count is below peers_wanted and 0 otherwise: 49 of 50 asks for peers, 50 of 50
// and 0 of 0 do not.
TEST(UdpTrackerPackets, EventReportIpAndNumberWanted) {
    struct Row {
        const char* event;
        const char* report_ip;
        uint32_t peer_count;
        uint32_t peers_wanted;
        uint32_t event_code;
        uint32_t ip_field;  // as read big-endian from offset 84
        uint32_t num_want;
    };
    const Row rows[] = {
        {"started", "", 0, 1, 2, 0, 0xFFFFFFFF},
        {"COMPLETED", "10.0.0.255", 49, 50, 1, 0x0A0000FF, 0xFFFFFFFF},
        {"stopped", "", 50, 50, 3, 0, 0},
        {"", "", 60, 50, 0, 0, 0},
        {"paused", "not an address", 0, 0, 0, 0xFFFFFFFF, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.event);
        AnnounceRequest request = MakeRequest("udp://x:1");
        request.event = row.event;
        request.report_ip = row.report_ip;
        request.peer_count = row.peer_count;
        request.peers_wanted = row.peers_wanted;
        const UdpAnnounceRequest packet = BuildUdpAnnounceRequest(request, 0, 0);
        EXPECT_EQ(row.event_code, ReadBigEndian32(packet.data() + 80));
        EXPECT_EQ(row.ip_field, ReadBigEndian32(packet.data() + 84));
        EXPECT_EQ(row.num_want, ReadBigEndian32(packet.data() + 92));
    }
}

// The scheme matches in either case and the host keeps its own case. A URL without text after the
// port's colon is rejected, but a port that is not a number still parses, as 0. A port too large
// wraps: 65537 - 65536 = 1.
TEST(UdpTrackerPackets, UrlTable) {
    struct Row {
        const char* url;
        bool valid;
        const char* host;
        uint16_t port;
    };
    const Row rows[] = {
        {"udp://tracker.example:6969/announce", true, "tracker.example", 6969},
        {"UDP://Tracker:80", true, "Tracker", 80},
        {"udp://h:x", true, "h", 0},
        {"udp://h:65537", true, "h", 1},  // kept in 16 bits
        {"udp://h:", false, "", 0},
        {"udp://tracker.example/announce", false, "", 0},
        {"udp://:", false, "", 0},
        {"udp://h", false, "", 0},
        {"http://h:80/announce", false, "", 0},
        {"", false, "", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        const std::optional<UdpTrackerAddress> address = ParseUdpTrackerUrl(row.url);
        ASSERT_EQ(row.valid, address.has_value());
        if (!address) continue;
        EXPECT_EQ(row.host, address->host);
        EXPECT_EQ(row.port, address->port);
    }
}

// An interval of 0 would re-announce on every tick: the default stands in for it.
TEST(UdpTrackerPackets, AnnounceReplyIntervalOfZeroKeepsTheDefault) {
    const struct {
        uint32_t sent;
        uint32_t kept;
    } rows[] = {{0, kDefaultTrackerInterval}, {1, 1}, {900, 900}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.sent);
        // The shortest announce reply accepted: action, transaction id and interval are filled in,
        // the remaining eight header bytes stay zero, and no peers follow. The id must equal the
        // one passed to the parser, or the reply would not be taken as ours.
        uint8_t reply[20] = {};
        WriteBigEndian32(reply, kUdpActionAnnounce);
        WriteBigEndian32(reply + 4, 0x1234);
        WriteBigEndian32(reply + 8, row.sent);
        AnnounceOutcome outcome;
        ASSERT_EQ(UdpReplyCheck::kOk, ParseUdpAnnounceReply(reply, sizeof reply, 0x1234, outcome));
        EXPECT_EQ(row.kept, outcome.interval);
    }
}

// These failures set error and leave failed clear; failed is kept for a refusal sent by the
// tracker. The .invalid domain is reserved and never resolves, which makes the lookup failure
// repeatable.
TEST(UdpTrackerClient, FailuresBeforeTheExchangeAreReported) {
    struct Row {
        const char* url;
        bool lookup_failure;  // else the text below exactly
        const char* error_text;
    };
    const Row rows[] = {
        {"udp://h:", false, "-1:URL is invalid!"},
        {"udp://h", false, "-1:URL is invalid!"},
        {"udp://no-such-host.invalid:6969", true, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        UdpAnnounce announce;
        announce.Start(MakeRequest(row.url));
        const AnnounceOutcome outcome = announce.Wait();
        EXPECT_TRUE(outcome.error);
        EXPECT_FALSE(outcome.failed);
        if (row.lookup_failure) {
            // The code and wording depend on the resolver, so only the shape is checked: the code,
            // a colon, then some text. With code 8 the prefix "8:" has two characters, so the
            // whole must have at least three.
            EXPECT_GT(outcome.error_code, 0);
            EXPECT_EQ(0u, outcome.error_text.find(std::to_string(outcome.error_code) + ":"));
            EXPECT_GT(outcome.error_text.size(), std::to_string(outcome.error_code).size() + 1);
        } else {
            EXPECT_EQ(-1, outcome.error_code);
            EXPECT_EQ(row.error_text, outcome.error_text);
        }
    }
}

// In each script the first entry answers the connect request, so rows about the announce reply
// begin with kFine. A datagram is either ignored, and the client keeps waiting, or it ends the
// announce as bad data or as a refusal.
TEST(UdpTrackerClient, RepliesTable) {
    const FakeUdpReply kFine{};
    // Each broken datagram followed at once by the working answer.
    const auto then_answer = [](Kind kind, size_t length) {
        return FakeUdpReply{kind, length, true, {}};
    };
    const auto refusal = [](std::string message) {
        return FakeUdpReply{Kind::kErrorAction, 0, false, std::move(message)};
    };
    const std::string kRefusal = "Requested download is not authorized for use with this tracker.";
    // Built from single characters because in one literal the escape \x01 would swallow the
    // following b as another hex digit.
    const std::string kHostile =
        std::string{'a', '\x01', 'b', '\n', '\xff'} + std::string(400, 'x');
    // The three unprintable bytes each become a question mark, and the whole, those five leading
    // characters included, is cut to kUdpMaxErrorText.
    const std::string kShown = "a?b??" + std::string(kUdpMaxErrorText - 5, 'x');
    struct Row {
        const char* name;
        std::vector<FakeUdpReply> script;
        const char* error_text;  // empty: no error
        bool failed;
        std::string failure_reason;
        size_t peers;
    };
    // Datagrams under 8 bytes can't hold both an action and a transaction id and are ignored. From
    // 8 bytes up, one that matches but is too short is bad data: a connect reply needs 16 and an
    // announce reply 20. Peers take 6 bytes each after those 20, so 26 bytes give one peer, 1022
    // give (1022 - 20) / 6 = 167, and 25 leave a broken peer and fail the whole reply.
    const std::vector<Row> rows = {
        {"connect reply of 15 bytes",
         {{Kind::kAnswer, 15}},
         "-1:Bad data from tracker!",
         false,
         "",
         0},
        {"connect reply of 7 bytes is ignored", {then_answer(Kind::kAnswer, 7)}, "", false, "", 0},
        {"connect reply of 17 bytes", {{Kind::kAnswer, 17}}, "", false, "", 0},
        {"connect wrong transaction is ignored",
         {then_answer(Kind::kWrongTransaction, 0)},
         "",
         false,
         "",
         0},
        {"connect wrong action is ignored", {then_answer(Kind::kWrongAction, 0)}, "", false, "", 0},
        {"connect action 3", {refusal(kRefusal)}, "", true, kRefusal, 0},
        {"announce action 3", {kFine, refusal(kRefusal)}, "", true, kRefusal, 0},
        {"announce action 3 without a message", {kFine, refusal("")}, "", true, "", 0},
        {"announce action 3, message bounded and printable",
         {kFine, refusal(kHostile + std::string(3, '\0'))},
         "",
         true,
         kShown,
         0},
        {"announce wrong transaction is ignored",
         {kFine, then_answer(Kind::kWrongTransaction, 0)},
         "",
         false,
         "",
         0},
        {"announce wrong action is ignored",
         {kFine, then_answer(Kind::kWrongAction, 0)},
         "",
         false,
         "",
         0},
        {"announce of 19 bytes",
         {kFine, {Kind::kAnswer, 19}},
         "-1:Bad data from tracker!",
         false,
         "",
         0},
        {"announce of 8 bytes, as opentracker refuses",
         {kFine, {Kind::kAnswer, 8}},
         "-1:Bad data from tracker!",
         false,
         "",
         0},
        {"announce of 7 bytes is ignored",
         {kFine, then_answer(Kind::kAnswer, 7)},
         "",
         false,
         "",
         0},
        {"announce of 20 bytes", {kFine, {Kind::kAnswer, 20}}, "", false, "", 0},
        {"announce of 26 bytes", {kFine, {Kind::kAnswer, 26}}, "", false, "", 1},
        {"announce of 25 bytes",
         {kFine, {Kind::kAnswer, 25}},
         "-1:Bad data from tracker!",
         false,
         "",
         0},
        {"announce of 1022 bytes", {kFine, {Kind::kAnswer, 1022}}, "", false, "", 167},
        {"announce of 200 peers, as opentracker sends",
         {kFine, {Kind::kAnswer, 20 + 200 * 6}},
         "",
         false,
         "",
         200},
        {"announce of 10,000 peers keeps the cap",
         {kFine, {Kind::kAnswer, 20 + 10000 * 6}},
         "",
         false,
         "",
         kMaxTrackerPeers},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeUdpTracker tracker;
        tracker.Script(row.script);
        UdpAnnounce announce;
        announce.Start(MakeRequest(tracker.Url()));
        const AnnounceOutcome outcome = announce.Wait();
        EXPECT_EQ(row.error_text, outcome.error_text);
        // A row expects an error exactly when it names an error text; refusals have none and are
        // told by failed and failure_reason.
        EXPECT_EQ(*row.error_text != '\0', outcome.error);
        EXPECT_EQ(row.failed, outcome.failed);
        EXPECT_EQ(row.failure_reason, outcome.failure_reason);
        ASSERT_EQ(row.peers, outcome.peers.size());
        // The checks below are for successful replies: the tracker's interval and counts arrive
        // only with those.
        if (!outcome.Succeeded()) continue;
        EXPECT_EQ(FakeUdpTracker::kInterval, outcome.interval);
        EXPECT_EQ(FakeUdpTracker::kLeechers, outcome.num_peers);
        EXPECT_EQ(FakeUdpTracker::kSeeders, outcome.done_peers);
        for (const TrackerPeer& peer : outcome.peers) {
            EXPECT_EQ("10.0.0.1", peer.ip);
            EXPECT_EQ(6881, peer.port);
            EXPECT_FALSE(peer.has_peer_id);
        }
    }
}

// A datagram from another socket reaches the client's port while it waits for the connect
// reply: a forged reply with the right transaction id and another connection id, or junk. The
// client hears only the tracker, and the tracker's answer to the resend is taken.
TEST(UdpTrackerClient, ADatagramFromAnotherSenderIsNotHeard) {
    // Must differ from the tracker's own connection id, so that the last check can tell which
    // reply the client believed.
    constexpr uint64_t kForgedConnectionId = 0x1111222233334444ull;
    struct Row {
        const char* name;
        bool forged;  // else 3 bytes of junk
    };
    const Row rows[] = {{"forged connect reply", true}, {"junk", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeUdpTracker tracker;
        tracker.Script({{Kind::kSilence, 0}});  // the first connect request goes unanswered
        UdpAnnounce announce;
        announce.Start(MakeRequest(tracker.Url()));
        // The forgery needs the transaction id from bytes 12 to 15 of the real request, and the
        // client's port is learnt from that request too.
        ASSERT_TRUE(tracker.WaitForRequests(1));
        const std::string connect = tracker.Requests()[0];
        std::string stray = "abc";
        if (row.forged) {
            stray.clear();
            AppendBigEndian32(stray, kUdpActionConnect);
            AppendBigEndian32(stray, ReadBigEndian32(connect.data() + 12));
            AppendBigEndian64(stray, kForgedConnectionId);
        }
        // Bound to a port of its own, so the stray differs from the tracker's datagrams only in
        // its sender, which is what the client must go by.
        Socket other;
        ASSERT_TRUE(other.Create(SOCK_DGRAM) && other.Bind(0, "127.0.0.1"));
        sockaddr_in client{};
        client.sin_family = AF_INET;
        client.sin_port = htons(tracker.ClientPort());
        client.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(static_cast<int>(stray.size()),
                  other.SendTo(stray.data(), static_cast<int>(stray.size()), client, 0));

        announce.Advance(kReceiveWait);  // the resend, which the tracker answers
        const AnnounceOutcome outcome = announce.Wait();
        EXPECT_TRUE(outcome.Succeeded()) << outcome.error_text;
        // Connect, connect again, announce. A client that took the forgery would have sent its
        // announce as the second request, with the forged id.
        ASSERT_TRUE(tracker.WaitForRequests(3));
        const std::vector<std::string> requests = tracker.Requests();
        ASSERT_EQ(kUdpAnnounceRequestSize, requests[2].size());
        EXPECT_EQ(FakeUdpTracker::kConnectionId, ReadBigEndian64(requests[2].data()));
    }
}

// Transaction ids come from the operating system: a steered Rand() does not repeat them.
TEST(UdpTrackerClient, TransactionIdsDoNotFollowRand) {
    // Makes Rand() return the same value each time, so ids drawn from it would collide at once.
    ScopedRandomSource fixed([] { return 1234; });
    FakeUdpTracker tracker;
    std::vector<uint32_t> ids;
    for (int announce_number = 0; announce_number < 2; ++announce_number) {
        UdpAnnounce announce;
        announce.Start(MakeRequest(tracker.Url()));
        ASSERT_TRUE(announce.Wait().Succeeded());
    }
    // Two announces of two requests each give four ids. Sorting brings equal ones together for
    // adjacent_find. With uniformly random 32-bit ids, the six pairs clash by chance about once in
    // 700 million runs.
    ASSERT_TRUE(tracker.WaitForRequests(4));
    for (const std::string& request : tracker.Requests()) {
        ids.push_back(ReadBigEndian32(request.data() + 12));
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids.end(), std::adjacent_find(ids.begin(), ids.end()));
}

TEST(UdpTrackerClient, TheAnnounceCarriesTheConnectionIdAndAsksForNoPeersWhenEnoughAreConnected) {
    FakeUdpTracker tracker;
    // The length is passed because the bytes contain zeros, which would end the string early. Each
    // peer is four address bytes and a big-endian port: 0x1AE2 is 6882 and 0x0050 is 80.
    tracker.SetPeers(std::string("\x7f\x00\x00\x01\x1a\xe2\x0a\x01\x02\x03\x00\x50", 12));
    UdpAnnounce announce;
    AnnounceRequest request = MakeRequest(tracker.Url());
    // Equals peers_wanted, so the number wanted at offset 92 must be 0.
    request.peer_count = 50;
    announce.Start(request);
    const AnnounceOutcome outcome = announce.Wait();
    ASSERT_TRUE(outcome.Succeeded()) << outcome.error_text;
    ASSERT_EQ(2u, outcome.peers.size());
    EXPECT_EQ("127.0.0.1", outcome.peers[0].ip);
    EXPECT_EQ(6882, outcome.peers[0].port);
    EXPECT_EQ("10.1.2.3", outcome.peers[1].ip);
    EXPECT_EQ(80, outcome.peers[1].port);

    ASSERT_TRUE(tracker.WaitForRequests(2));  // it records a request after its reply went out
    const std::vector<std::string> requests = tracker.Requests();
    ASSERT_EQ(2u, requests.size());
    ASSERT_EQ(kUdpConnectRequestSize, requests[0].size());
    ASSERT_EQ(kUdpAnnounceRequestSize, requests[1].size());
    // The ids can't be predicted, so each is taken from the packet received and used to build the
    // expected one; the comparison then covers every other byte.
    const UdpConnectRequest connect =
        BuildUdpConnectRequest(ReadBigEndian32(requests[0].data() + 12));
    EXPECT_EQ(std::string(connect.begin(), connect.end()), requests[0]);
    const UdpAnnounceRequest expected = BuildUdpAnnounceRequest(
        request, FakeUdpTracker::kConnectionId, ReadBigEndian32(requests[1].data() + 12));
    EXPECT_EQ(std::string(expected.begin(), expected.end()), requests[1]);
    EXPECT_EQ(0u, ReadBigEndian32(requests[1].data() + 92));
}

// Four sends, each followed by a full receive wait, and only then the time-out. Every wait is
// split to show that nothing ends half a second early.
TEST(UdpTrackerClient, ASilentTrackerCostsFourReceiveWaits) {
    FakeUdpTracker tracker;
    tracker.Script(
        {{Kind::kSilence, 0}, {Kind::kSilence, 0}, {Kind::kSilence, 0}, {Kind::kSilence, 0}});
    UdpAnnounce announce;
    announce.Start(MakeRequest(tracker.Url()));
    for (size_t attempt = 1; attempt <= 4; ++attempt) {
        // The clock moves only after this attempt has arrived; otherwise an advance could be spent
        // on the wait before it.
        ASSERT_TRUE(tracker.WaitForRequests(attempt));
        announce.Advance(kReceiveWait - 0.5);  // not yet: no resend, no end
        EXPECT_EQ(0, announce.Calls());
        announce.Advance(0.5);
    }
    const AnnounceOutcome outcome = announce.Wait();
    EXPECT_EQ("110:Connection timed out", outcome.error_text);
    EXPECT_EQ(110, outcome.error_code);
    // Exactly four: an early resend or a fifth attempt would show here.
    const std::vector<std::string> requests = tracker.Requests();
    ASSERT_EQ(4u, requests.size());
    for (const std::string& request : requests) EXPECT_EQ(requests[0], request);  // one id
}

TEST(UdpTrackerClient, AReplyToTheSecondAttemptSucceeds) {
    FakeUdpTracker tracker;
    // The connect request is answered and the first announce is not; the resend is past the
    // script's end and gets a normal answer.
    tracker.Script({{Kind::kAnswer, 0}, {Kind::kSilence, 0}});  // the announce is lost once
    UdpAnnounce announce;
    announce.Start(MakeRequest(tracker.Url()));
    ASSERT_TRUE(tracker.WaitForRequests(2));
    announce.Advance(kReceiveWait);
    const AnnounceOutcome outcome = announce.Wait();
    EXPECT_TRUE(outcome.Succeeded()) << outcome.error_text;
    ASSERT_TRUE(tracker.WaitForRequests(3));
    // Connect, announce, announce again: after a lost announce reply the client repeats that step
    // alone and keeps its connection id.
    EXPECT_EQ(3u, tracker.Requests().size());
}

TEST(UdpTrackerClient, AbortDuringTheReceiveWaitEndsSilently) {
    FakeUdpTracker tracker;
    tracker.Script({{Kind::kAnswer, 0}, {Kind::kSilence, 0}});
    {
        UdpAnnounce announce;
        announce.Start(MakeRequest(tracker.Url()));
        ASSERT_TRUE(tracker.WaitForRequests(2));
        announce.Abort();
        // Far past the deadline: a client still waiting would resend or report here, and the two
        // counts checked below would change.
        announce.Advance(4 * kReceiveWait);
        EXPECT_EQ(0, announce.Calls());
    }
    // Read after the client is destroyed, so nothing more can be sent; only the connect and the
    // one unanswered announce remain.
    EXPECT_EQ(2u, tracker.Requests().size());
}

}  // namespace
}  // namespace vlk
