/*
 * Checks how an announce URL is built, how a tracker's answer is read, and the exchange of both
 * over HTTP. Most tests are tables: each row starts from a fresh BaseRequest, and the small
 * builders below make its body. The query and reply tests call BuildAnnounceQuery and
 * ParseTrackerReply directly, without a network. The client tests run the same request through
 * TrackerOnLoop against a scripted FakeHttpServer, so they cover the headers, redirects and HTTP
 * failures that the direct calls cannot reach.
 */
#include "kernel/tracker/http_tracker_client.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "kernel/metainfo/gzip.h"
#include "kernel/net/event_loop.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/loop_owned.h"

namespace vlk {
namespace {

using test::Completion;
using test::FakeHttpServer;
using test::LoopOwned;

// The values are picked to show up in the query: the hash is bytes 00 to 13 hex and the peer id A0
// to B3, so each byte needs escaping, and left is above 32 bits, so a cut to 32 bits would change
// the text. With 0 peers held of 55 wanted, the request asks for more peers.
AnnounceRequest BaseRequest(const std::string& url = "http://t.example/announce") {
    AnnounceRequest request;
    request.url = url;
    for (uint8_t i = 0; i < 20; ++i) {
        request.info_hash[i] = i;
        request.peer_id[i] = static_cast<uint8_t>(0xA0 + i);
    }
    request.port = 6881;
    request.uploaded = 1;
    request.downloaded = 2;
    request.left = 5000000000ull;
    request.peer_count = 0;
    request.peers_wanted = 55;
    return request;
}

// The bytes that BaseRequest sets, escaped with upper-case hex digits. A change to its loop has to
// be made here too.
constexpr const char* kEscapedHash = "%00%01%02%03%04%05%06%07%08%09%0A%0B%0C%0D%0E%0F%10%11%12%13";
constexpr const char* kEscapedId = "%A0%A1%A2%A3%A4%A5%A6%A7%A8%A9%AA%AB%AC%AD%AE%AF%B0%B1%B2%B3";

// A failed EXPECT marks the test as failed but does not stop it, so the caller still gets a
// string, whatever was packed by then.
std::string Gzip(const std::string& text) {
    ByteStream packed;
    EXPECT_TRUE(GzipCompress(text.data(), text.size(), packed));
    return std::string(packed.view());
}

// compress writes a zlib stream, with its header and checksum, not a bare deflate stream. The
// buffer starts at the worst-case size because compress fails when the output does not fit; length
// goes in as the room available and comes back as the bytes used, which the resize keeps.
std::string Deflate(const std::string& text) {
    std::string out(compressBound(text.size()), '\0');
    uLongf length = out.size();
    EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &length,
                       reinterpret_cast<const Bytef*>(text.data()), text.size()),
              Z_OK);
    out.resize(length);
    return out;
}

TEST(HttpTrackerQuery, BuildsTheParametersInOrder) {
    // Starts with the "?" of a URL without a query. Rows whose URL already has one use
    // fixed.substr(1), which drops that "?" and leaves the joining character to the row's own
    // text.
    const std::string fixed = std::string("?info_hash=") + kEscapedHash + "&peer_id=" + kEscapedId +
                              "&port=6881&uploaded=1&downloaded=2&left=5000000000";
    struct Row {
        const char* name;
        // A plain function pointer, so a row's lambda cannot capture anything; it can only edit
        // the request it is handed.
        void (*change)(AnnounceRequest&);
        std::string expected;
    } rows[] = {
        {"plain", [](AnnounceRequest&) {}, "http://t.example/announce" + fixed + "&numwant=200"},
        // A URL that already has a query (a private tracker's passkey) keeps it whole.
        {"passkey query: & before info_hash",
         [](AnnounceRequest& r) { r.url = "http://t.example/announce?passkey=abc123"; },
         "http://t.example/announce?passkey=abc123&" + fixed.substr(1) + "&numwant=200"},
        {"two parameters already",
         [](AnnounceRequest& r) { r.url = "http://t.example/a.php?key=7&uid=9"; },
         "http://t.example/a.php?key=7&uid=9&" + fixed.substr(1) + "&numwant=200"},
        {"URL ending in ?", [](AnnounceRequest& r) { r.url = "http://t.example/announce?"; },
         "http://t.example/announce?" + fixed.substr(1) + "&numwant=200"},
        {"URL ending in &",
         [](AnnounceRequest& r) { r.url = "http://t.example/announce?passkey=abc123&"; },
         "http://t.example/announce?passkey=abc123&" + fixed.substr(1) + "&numwant=200"},
        {"a fragment is dropped",
         [](AnnounceRequest& r) { r.url = "http://t.example/announce?passkey=abc123#x"; },
         "http://t.example/announce?passkey=abc123&" + fixed.substr(1) + "&numwant=200"},
        {"compact when peers are wanted", [](AnnounceRequest& r) { r.compact = true; },
         "http://t.example/announce" + fixed + "&numwant=200&no_peer_id=1&compact=1"},
        {"55 of 55: numwant=0 and no compact request",
         [](AnnounceRequest& r) {
             // The peers held equal the 55 wanted, so numwant falls from 200 to 0, and the compact
             // and no_peer_id parameters go away even though compact is set.
             r.compact = true;
             r.peer_count = 55;
         },
         "http://t.example/announce" + fixed + "&numwant=0"},
        {"last 0 is sent", [](AnnounceRequest& r) { r.last = 0; },
         "http://t.example/announce" + fixed + "&last=0&numwant=200"},
        {"every optional part",
         [](AnnounceRequest& r) {
             // Fixes the order of the optional parameters: last, ip, trackerid, numwant, event.
             // The tracker id has its letters escaped as well as its space, so "a b" becomes
             // %61%20%62.
             r.last = 40;
             r.report_ip = "10.1.2.3";
             r.tracker_id = "a b";
             r.event = "started";
         },
         "http://t.example/announce" + fixed +
             "&last=40&ip=10.1.2.3&trackerid=%61%20%62&numwant=200&event=started"},
    };
    for (const auto& row : rows) {
        // A new request for each row, so no change carries over to the next one.
        AnnounceRequest request = BaseRequest();
        row.change(request);
        EXPECT_EQ(BuildAnnounceQuery(request), row.expected) << row.name;
    }
}

std::string CompactPeers(size_t count) {
    std::string bytes;
    for (size_t i = 0; i < count; ++i) {
        bytes += std::string{
            10, 0, static_cast<char>(i >> 8), static_cast<char>(i), 0x1A, static_cast<char>(0xE1)};
    }
    return bytes;
}

// before and after are spliced in as they stand, so each must hold whole key and value pairs. Keys
// that sort ahead of "peers" belong in before and the others in after, which keeps the dictionary
// in bencode order. The length prefix counts bytes: ten compact peers give "5:peers60:".
std::string WithPeers(const std::string& before, const std::string& peers,
                      const std::string& after = "") {
    return "d" + before + "5:peers" + std::to_string(peers.size()) + ":" + peers + after + "e";
}

TEST(HttpTrackerReply, ChecksTheShapeAndAppliesTheAnswer) {
    // What a row expects; a success unless Error or Refusal says otherwise.
    struct Expect {
        // Empty means that the reply has to parse; anything else is the exact error expected.
        std::string error_text;
        bool failed = false;
        std::string failure_reason;
        uint32_t interval = 1800;
        uint32_t num_peers = 0;
        uint32_t done_peers = 0;
        size_t peers = 0;
        int32_t last = 7;  // the request's
        uint32_t min_interval = 0;
        // Empty by default although the request carries "kept": a successful answer without a
        // tracker id is expected to leave none in the outcome.
        std::string tracker_id;
        std::string warning;

        // The other fields keep their defaults, which do not matter: the loop below stops at the
        // error text and code for such a row.
        static Expect Error(std::string text) {
            Expect e;
            e.error_text = std::move(text);
            return e;
        }
        // A refusal is a well-formed answer, so it counts as failed and not as an error. It brings
        // no interval, hence 0, and unlike a success it keeps the tracker id of the request.
        static Expect Refusal(std::string reason) {
            Expect e;
            e.failed = true;
            e.interval = 0;
            e.failure_reason = std::move(reason);
            e.tracker_id = "kept";
            return e;
        }
        // These setters assign and then return the object through the comma operator, so a row can
        // chain them on a temporary Expect(). The row copies the result before that temporary
        // ends.
        Expect& Interval(uint32_t v) { return interval = v, *this; }
        // num is expected from "num peers" or else "incomplete", done from "done peers" or else
        // "complete". With all four keys in the reply, as in the row giving 9 and 5, the first of
        // each pair wins.
        Expect& Counts(uint32_t num, uint32_t done) {
            return num_peers = num, done_peers = done, *this;
        }
        Expect& Peers(size_t n) { return peers = n, *this; }
        Expect& Last(int32_t v) { return last = v, *this; }
        Expect& MinInterval(uint32_t v) { return min_interval = v, *this; }
        Expect& TrackerId(std::string v) { return tracker_id = std::move(v), *this; }
        Expect& Warning(std::string v) { return warning = std::move(v), *this; }
    };
    struct Row {
        const char* name;
        std::string body;
        void (*change)(AnnounceRequest&);
        Expect expect;
    };
    const auto same = [](AnnounceRequest&) {};
    // Holds as many peers as are wanted. Replies without a count then keep last at 7, where the
    // row "no count: 1000 assumed" loses it, so rows about other fields are not disturbed by that
    // rule.
    const auto all_present = [](AnnounceRequest& r) { r.peer_count = 55; };
    const auto complete = [](AnnounceRequest& r) { r.complete = true; };
    // The text for a reply that is a dictionary but has a wrong field. A body that is no
    // dictionary at all gets the form with brackets, which hold the content encoding and are empty
    // here.
    const std::string bad = "-1:Bad data from tracker!";
    // Ten peers are weighed as 12 against the number the tracker knows. Against 100 that falls
    // short and last becomes -1; against 10 it is enough and last stays 7. For a complete download
    // only 100 - 95 = 5 leechers count, so 12 is enough again.
    const std::string ten = CompactPeers(10);
    const Row rows[] = {
        {"a refusal needs neither peers nor interval", "d14:failure reason7:go awaye", same,
         Expect::Refusal("go away")},
        {"a refusal must be a string", "d14:failure reasoni5ee", same, Expect::Error(bad)},
        {"interval 1800 with no peers", "d8:intervali1800e5:peers0:e", all_present, Expect()},
        {"no peers", "d8:intervali1800ee", same, Expect::Error(bad)},
        {"compact peers of 7 bytes", "d8:intervali1800e5:peers7:abcdefge", same,
         Expect::Error(bad)},
        {"a peer id of 19 bytes",
         "d8:intervali1800e5:peersld2:ip8:10.0.0.17:peer id19:xxxxxxxxxxxxxxxxxxx4:porti1eeee",
         same, Expect::Error(bad)},
        {"a peer without a port", "d8:intervali1800e5:peersld2:ip8:10.0.0.1eee", same,
         Expect::Error(bad)},
        {"a negative count", "d8:completei-1e8:intervali1800e5:peers0:e", same, Expect::Error(bad)},
        {"num peers and done peers before incomplete and complete",
         "d8:completei4e10:done peersi5e10:incompletei7e8:intervali1800e9:num peersi9e5:peers0:e",
         all_present, Expect().Counts(9, 5)},
        {"incomplete and complete alone",
         "d8:completei4e10:incompletei7e8:intervali1800e5:peers0:e", all_present,
         Expect().Counts(7, 4)},
        {"12 is below 100 known: last forgotten",
         WithPeers("8:intervali1800e9:num peersi100e", ten), same,
         Expect().Counts(100, 0).Peers(10).Last(-1)},
        {"12 reaches 10 known: last kept", WithPeers("8:intervali1800e9:num peersi10e", ten), same,
         Expect().Counts(10, 0).Peers(10)},
        {"complete: only the leechers count",
         WithPeers("10:done peersi95e8:intervali1800e9:num peersi100e", ten), complete,
         Expect().Counts(100, 95).Peers(10)},
        {"no count: 1000 assumed", WithPeers("8:intervali1800e", ten), same,
         Expect().Peers(10).Last(-1)},
        {"last, tracker id, min interval and warning",
         "d8:intervali1800e4:lasti30e12:min intervali60e5:peers0:10:tracker id3:abc"
         "15:warning message4:slowe",
         all_present, Expect().Last(30).MinInterval(60).TrackerId("abc").Warning("slow")},
        {"an interval beyond 32 bits saturates", "d8:intervali4294967296e5:peers0:e", all_present,
         Expect().Interval(4294967295u)},
        {"trailing bytes are ignored", "d8:intervali1800e5:peers0:eTRAILING", all_present,
         Expect()},
        {"an empty body", "", same, Expect::Error("-1:No data from tracker!")},
        {"not bencode", "<html>", same, Expect::Error("-1:[]Bad data from tracker!")},
        {"not a dictionary", "i5e", same, Expect::Error("-1:[]Bad data from tracker!")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        AnnounceRequest request = BaseRequest();
        // Set to values that differ from what the replies carry, so the outcome tells a kept value
        // (7, "kept") from a replaced one (30, "abc") or a forgotten one (-1).
        request.last = 7;
        request.tracker_id = "kept";
        row.change(request);
        const AnnounceOutcome out = ParseTrackerReply(row.body, "", request);
        const Expect& want = row.expect;
        EXPECT_EQ(out.error, !want.error_text.empty());
        EXPECT_EQ(out.error_text, want.error_text);
        // An error outcome is checked by its text and code alone; its remaining fields are not
        // compared.
        if (out.error) {
            EXPECT_EQ(out.error_code, -1);
            continue;
        }
        EXPECT_EQ(out.failed, want.failed);
        EXPECT_EQ(out.failure_reason, want.failure_reason);
        EXPECT_EQ(out.interval, want.interval);
        EXPECT_EQ(out.num_peers, want.num_peers);
        EXPECT_EQ(out.done_peers, want.done_peers);
        EXPECT_EQ(out.peers.size(), want.peers);
        EXPECT_EQ(out.last, want.last);
        EXPECT_EQ(out.min_interval, want.min_interval);
        EXPECT_EQ(out.tracker_id, want.tracker_id);
        EXPECT_EQ(out.warning_message, want.warning);
    }
}

TEST(HttpTrackerReply, TakesPeersFromAListOrACompactString) {
    const AnnounceRequest request = BaseRequest();
    const std::string id(20, 'A');
    const AnnounceOutcome listed = ParseTrackerReply(
        "d8:intervali1800e5:peersl"
        "d2:ip8:10.0.0.14:porti6881ee"
        "d2:ip20:peer.example.invalid4:porti1ee"  // a host name: skipped
        "d2:ip8:10.0.0.24:porti70000ee"           // no such port: skipped
        "d2:ip8:10.0.0.37:peer id20:" +
            id +
            "4:porti80ee"
            "ee",
        "", request);
    ASSERT_FALSE(listed.error);
    // Has to stop the test on failure, because the lines below index both peers.
    ASSERT_EQ(listed.peers.size(), 2u);
    EXPECT_EQ(listed.peers[0].ip, "10.0.0.1");
    EXPECT_EQ(listed.peers[0].port, 6881);
    EXPECT_FALSE(listed.peers[0].has_peer_id);
    EXPECT_EQ(listed.peers[1].ip, "10.0.0.3");
    EXPECT_EQ(listed.peers[1].port, 80);
    EXPECT_TRUE(listed.peers[1].has_peer_id);
    EXPECT_EQ(std::string(listed.peers[1].peer_id.begin(), listed.peers[1].peer_id.end()), id);

    const std::string compact_bytes = std::string("\xC0\xA8\x01\x02\x1A\xE1", 6) +
                                      std::string("\x7F\x00\x00\x01\x00\x00", 6);  // port 0
    const AnnounceOutcome compact =
        ParseTrackerReply(WithPeers("8:intervali1800e", compact_bytes), "", request);
    ASSERT_EQ(compact.peers.size(), 1u);
    EXPECT_EQ(compact.peers[0].ip, "192.168.1.2");
    EXPECT_EQ(compact.peers[0].port, 6881);
    EXPECT_FALSE(compact.peers[0].has_peer_id);

    // Five more than the limit, all with a valid port, so only the cap can reduce the count.
    const AnnounceOutcome many = ParseTrackerReply(
        WithPeers("8:intervali1800e", CompactPeers(kMaxTrackerPeers + 5)), "", request);
    EXPECT_EQ(many.peers.size(), kMaxTrackerPeers);
}

TEST(HttpTrackerReply, UndoesTheContentEncoding) {
    const std::string reply = "d8:intervali900e5:peers0:e";
    // Inflates to more than 1024 bytes: a "warning message" of 1100 bytes.
    const std::string large =
        "d8:intervali900e5:peers0:15:warning message1100:" + std::string(1100, 'w') + "e";
    struct Row {
        // Passed to ParseTrackerReply as the content encoding. The rows with a plain reply under
        // "gzip" or "deflate" show that a body which does not unpack is refused and not read as it
        // is. "br" is not unpacked: the name only turns up in the error text.
        const char* encoding;
        std::string body;
        std::string error_text;  // empty: the reply decodes
    } rows[] = {
        {"gzip", Gzip(reply), ""},
        {"deflate", Deflate(reply), ""},
        {"gzip", reply, "-1:Failed to unzip received data!"},
        {"deflate", reply, "-1:Failed to Deflate received data!"},
        {"deflate", Deflate(large), ""},
        {"gzip", Gzip("<html>"), "-1:[gzip]Bad data from tracker!"},
        {"br", "<html>", "-1:[br]Bad data from tracker!"},
        {"identity", reply, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.encoding) + " " + row.error_text);
        const AnnounceOutcome out = ParseTrackerReply(row.body, row.encoding, BaseRequest());
        EXPECT_EQ(out.error_text, row.error_text);
        if (row.error_text.empty()) {
            // 900 differs from the default of 1800, so a reply whose interval was lost would fail
            // here.
            EXPECT_EQ(out.interval, 900u);
        }
    }
}

// An answer whose interval is missing, 0, negative or not a number still brings its peers; the
// interval is then the announce manager's default.
TEST(HttpTrackerReply, KeepsThePeersOfAnAnswerWithoutAUsableInterval) {
    const std::string two = CompactPeers(2);
    const struct {
        const char* name;
        std::string body;
        // Only a missing, zero, negative or non-numeric interval gives way to the default. 1 is
        // kept as it is, and a min interval beside an unusable interval does not take its place.
        uint32_t interval;
    } rows[] = {
        {"no interval", WithPeers("", two), kDefaultTrackerInterval},
        {"interval 0", WithPeers("8:intervali0e", two), kDefaultTrackerInterval},
        {"interval -5", WithPeers("8:intervali-5e", two), kDefaultTrackerInterval},
        {"interval as text", WithPeers("8:interval4:1800", two), kDefaultTrackerInterval},
        {"interval 1", WithPeers("8:intervali1e", two), 1},
        {"interval -1 beside a min interval", WithPeers("8:intervali-1e12:min intervali60e", two),
         kDefaultTrackerInterval},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const AnnounceOutcome out = ParseTrackerReply(row.body, "", BaseRequest());
        ASSERT_FALSE(out.error) << out.error_text;
        EXPECT_EQ(out.interval, row.interval);
        EXPECT_EQ(out.peers.size(), 2u);
    }
    // The rows compare against the constant, so this line is what pins its value.
    EXPECT_EQ(kDefaultTrackerInterval, 1800u);
}

// gzip and deflate answers unpack up to the HTTP body bound and no further: a real answer of 200
// peers (1.2 KiB) decodes, a bomb of 60 MiB of zeros packed into 60 KiB is refused.
TEST(HttpTrackerReply, UnpacksUpToTheBodyBound) {
    EXPECT_EQ(kMaxUnpackedReply, HttpClient::kDefaultMaxBodyBytes);
    const std::string peers200 = WithPeers("8:intervali900e", CompactPeers(200));
    // Fills the bound exactly: a "warning message" pads the answer to kMaxUnpackedReply bytes.
    const std::string head = "d8:intervali900e5:peers0:15:warning message";
    // The 8 stands for a seven-digit length and its colon: 43 bytes of head + 8 + 2097100 + 1 =
    // 2097152. If the bound ever needs another number of digits, the ASSERT below fails before the
    // rows run.
    const size_t pad = kMaxUnpackedReply - head.size() - 8 - 1;  // "2097100:" and the final "e"
    const std::string at_bound = head + std::to_string(pad) + ":" + std::string(pad, 'w') + "e";
    ASSERT_EQ(at_bound.size(), kMaxUnpackedReply);
    // 60 MiB: within the gzip reader's own bound, so only the body bound refuses it.
    const std::string bomb =
        "d8:intervali900e5:peers0:15:warning message62914560:" + std::string(60u << 20, '\0') + "e";
    // Too large and corrupt give the same text, one for each encoding, so these rows rely on the
    // body being a valid stream.
    const std::string unzip_failed = "-1:Failed to unzip received data!";
    const std::string deflate_failed = "-1:Failed to Deflate received data!";
    // The rows one byte over add a space after the closing "e". Trailing bytes are otherwise
    // ignored, so the size alone makes those replies fail.
    struct Row {
        const char* name;
        const char* encoding;
        std::string body;
        std::string error_text;
        size_t peers;
    } rows[] = {
        {"200 peers, deflate", "deflate", Deflate(peers200), "", 200},
        {"200 peers, gzip", "gzip", Gzip(peers200), "", 200},
        {"at the bound, deflate", "deflate", Deflate(at_bound), "", 0},
        {"at the bound, gzip", "gzip", Gzip(at_bound), "", 0},
        {"one byte over, deflate", "deflate", Deflate(at_bound + " "), deflate_failed, 0},
        {"one byte over, gzip", "gzip", Gzip(at_bound + " "), unzip_failed, 0},
        {"bomb, deflate", "deflate", Deflate(bomb), deflate_failed, 0},
        {"bomb, gzip", "gzip", Gzip(bomb), unzip_failed, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const AnnounceOutcome out = ParseTrackerReply(row.body, row.encoding, BaseRequest());
        EXPECT_EQ(out.error_text, row.error_text);
        EXPECT_EQ(out.peers.size(), row.peers);
    }
}

// Runs a client on an event loop of its own. loop is declared before client, which takes it, so it
// is built first and destroyed last.
struct TrackerOnLoop {
    EventLoop loop;
    LoopOwned<HttpTrackerClient> client{loop, TrackerClientOptions{}};

    // Turns the callback into a return value: RunSync starts the announce on the loop, and Wait
    // blocks the test until the outcome is there. request and done are captured by reference,
    // which works because this call does not return before the outcome has come.
    AnnounceOutcome Announce(const AnnounceRequest& request) {
        Completion<AnnounceOutcome> done;
        loop.RunSync([&] { client->Announce(request, done.Callback()); });
        return done.Wait();
    }
};

TEST(HttpTrackerClient, AnnouncesOverHttp) {
    const std::string reply = "d8:intervali900e5:peers6:" + CompactPeers(1) + "e";
    const std::string large = "d8:intervali900e5:peers6:" + CompactPeers(1) +
                              "15:warning message1100:" + std::string(1100, 'w') + "e";
    struct Row {
        const char* name;
        // One entry for each request the client is expected to make, in order. The 302 row needs
        // two, as the client follows the redirect and asks again.
        std::vector<FakeHttpServer::Reply> script;
        std::string error_text;  // empty: success with one peer
    } rows[] = {
        {"plain", {FakeHttpServer::Status(200, "OK", reply)}, ""},
        {"gzip",
         {FakeHttpServer::Status(200, "OK", Gzip(reply), "Content-Encoding: gzip\r\n")},
         ""},
        {"deflate",
         {FakeHttpServer::Status(200, "OK", Deflate(reply), "Content-Encoding: Deflate\r\n")},
         ""},
        {"deflate over 1024 bytes",
         {FakeHttpServer::Status(200, "OK", Deflate(large), "Content-Encoding: deflate\r\n")},
         ""},
        {"302",
         {FakeHttpServer::Redirect(302, "/moved"), FakeHttpServer::Status(200, "OK", reply)},
         ""},
        {"404", {FakeHttpServer::Status(404, "Not Found")}, "404:not found"},
        {"empty body", {FakeHttpServer::Status(200, "OK")}, "-1:No data from tracker!"},
        {"closed early", {FakeHttpServer::CloseEarly()}, "-1:Bad data from tracker!"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh server and client for each row, so no script or connection is shared between
        // them.
        FakeHttpServer server(row.script);
        TrackerOnLoop on;
        const AnnounceOutcome out = on.Announce(BaseRequest(server.Url("/announce")));
        EXPECT_EQ(out.error_text, row.error_text);
        if (row.error_text.empty()) {
            EXPECT_EQ(out.interval, 900u);
            EXPECT_EQ(out.peers.size(), 1u);
        }
    }
}

// Compares the whole request byte for byte, so a change in the order, spelling or version of any
// header line fails here. The outcome itself is ignored: Announce is called for its wait, after
// which the server has the request on record.
TEST(HttpTrackerClient, SendsTheTrackerRequestLines) {
    FakeHttpServer server({FakeHttpServer::Status(200, "OK", "d8:intervali900e5:peers0:e")});
    TrackerOnLoop on;
    AnnounceRequest request = BaseRequest(server.Url("/announce"));
    request.event = "stopped";
    on.Announce(request);
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0],
              "GET /announce?info_hash=" + std::string(kEscapedHash) + "&peer_id=" + kEscapedId +
                  "&port=6881&uploaded=1&downloaded=2&left=5000000000&numwant=200&event=stopped"
                  " HTTP/1.0\r\n"
                  "Accept: */*\r\n"
                  "User-Agent: BitTorrent/3.4.2\r\n"
                  "Host: 127.0.0.1:" +
                  std::to_string(server.port()) +
                  "\r\n"
                  "Pragma: no-cache\r\n"
                  "Cache-Control: no-cache\r\n"
                  "Connection: close\r\n"
                  "Accept-Encoding: gzip, deflate\r\n"
                  "\r\n");
}

}  // namespace
}  // namespace vlk
