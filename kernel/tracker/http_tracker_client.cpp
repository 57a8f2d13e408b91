/*
 * Turns one announce into an HTTP GET and the tracker's answer back into an AnnounceOutcome. The
 * client stores the request, fetches the URL made by BuildAnnounceQuery and hands the finished
 * exchange to AnnounceOutcomeFromHttp, which passes a good body on to ParseTrackerReply. There the
 * body is unpacked, decoded, checked by ShapeOk and then read by Apply. That order matters: Apply
 * and the peer readers cast and dereference without tests of their own, relying on what ShapeOk
 * has established. The helpers keep no state; the request and callback held by the client are what
 * must survive until the answer comes.
 */
#include "kernel/tracker/http_tracker_client.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <limits>

#include "kernel/metainfo/bencode.h"
#include "kernel/metainfo/gzip.h"
#include "kernel/net/encoding.h"
#include "kernel/net/http_message.h"
#include "kernel/platform/error_text.h"
#include "kernel/tracker/announce_manager.h"

namespace vlk {

namespace {

constexpr const char* kBadData = "Bad data from tracker!";
constexpr const char* kNoData = "No data from tracker!";
constexpr const char* kUnzipFailed = "Failed to unzip received data!";
constexpr const char* kDeflateFailed = "Failed to Deflate received data!";
constexpr const char* kUserAgent = "BitTorrent/3.4.2";
constexpr const char* kAcceptEncoding = "gzip, deflate";
constexpr size_t kMaxPeerIpText = 15;
constexpr size_t kCompactPeerBytes = 6;
constexpr int32_t kPeerIdBytes = 20;
// Paging: peers the tracker is taken to know of when it does not say.
constexpr uint32_t kAssumedTrackerPeers = 1000;
static_assert(kDefaultTrackerInterval == AnnounceManager::kDefaultInterval,
              "an answer without an interval keeps the manager's own default");

// Hands the request's own last and tracker id back, so a caller that stores the outcome does not
// lose its place with the tracker through a failed exchange.
AnnounceOutcome Failure(const AnnounceRequest& request, int32_t code, const std::string& text) {
    AnnounceOutcome out;
    out.last = request.last;
    out.tracker_id = request.tracker_id;
    out.error = true;
    out.error_code = code;
    out.error_text = ErrorWithCode(code, text);
    return out;
}

std::string Escaped(std::string_view bytes) {
    return EscapeBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// A tracker's count as a 32-bit field: values beyond it saturate instead of wrapping, so a
// huge interval never becomes 0.
uint32_t Clamp32(int64_t value) {
    // The clamp runs in 64 bits before the cast: -5 gives 0 and 4294967296 gives 4294967295, where
    // a bare cast would turn the latter into 0.
    return static_cast<uint32_t>(
        std::clamp<int64_t>(value, 0, std::numeric_limits<uint32_t>::max()));
}

bool IsString(const BencodeValue* value) {
    return value != nullptr && value->type() == BencodeType::kString;
}

// Absent, or an integer of at least minimum.
bool OptionalInteger(const BencodeDictionary& dict, std::string_view key, int64_t minimum) {
    // Get tells an absent key from one of the wrong type. GetInteger alone gives null for both,
    // and a string under the key has to refuse the answer while a missing key is fine.
    const BencodeValue* value = dict.Get(key);
    if (value == nullptr) return true;
    const auto* integer = dict.GetInteger(key);
    return integer != nullptr && integer->value() >= minimum;
}

bool PeerShapeOk(const BencodeValue* item) {
    if (item == nullptr || item->type() != BencodeType::kDictionary) return false;
    const auto& peer = static_cast<const BencodeDictionary&>(*item);
    // The type tests come first because the port is dereferenced after them. A port of 0 here
    // refuses the whole answer, while 70000 passes and costs just that one peer in AddListPeers.
    if (!peer.HasString("ip") || !peer.HasInteger("port") ||
        peer.GetInteger("port")->value() <= 0) {
        return false;
    }
    const BencodeValue* id = peer.Get("peer id");
    // The exact length is what lets AddListPeers copy kPeerIdBytes without looking at the size
    // again.
    return id == nullptr ||
           (IsString(id) && static_cast<const BencodeString*>(id)->length() == kPeerIdBytes);
}

// The shape check; true for a refusal as soon as its "failure reason" is a string.
bool ShapeOk(const BencodeDictionary& dict) {
    // A refusal needs no peers, so this comes before the check that requires them. A reason that
    // is not a string makes the answer bad data.
    if (const BencodeValue* reason = dict.Get("failure reason")) return IsString(reason);
    const BencodeValue* warning = dict.Get("warning message");
    if (warning != nullptr && !IsString(warning)) return false;
    // An empty list and an empty compact string both pass: a tracker with no peers to offer has
    // still answered.
    if (const BencodeList* list = dict.GetList("peers")) {
        for (int32_t i = 0; i < list->count(); ++i) {
            if (!PeerShapeOk(list->GetAt(i))) return false;
        }
    } else if (const BencodeString* compact = dict.GetString("peers")) {
        // 12 bytes are two peers; 13 leave a remainder of 1, and the whole string is refused
        // rather than cut.
        if (compact->length() % kCompactPeerBytes != 0) return false;
    } else {
        return false;
    }
    const BencodeValue* tracker_id = dict.Get("tracker id");
    // "interval" is not checked: an answer without a usable one keeps the default (Apply).
    return OptionalInteger(dict, "min interval", 1) &&
           (tracker_id == nullptr || IsString(tracker_id)) &&
           OptionalInteger(dict, "num peers", 0) && OptionalInteger(dict, "done peers", 0) &&
           OptionalInteger(dict, "incomplete", 0) && OptionalInteger(dict, "complete", 0) &&
           OptionalInteger(dict, "last", 0);
}

// The first present of two integer keys, else 0.
uint32_t EitherCount(const BencodeDictionary& dict, std::string_view first,
                     std::string_view second) {
    // Presence decides, not the value: "num peers" 0 beside "incomplete" 50 gives 0.
    if (const auto* value = dict.GetInteger(first)) return Clamp32(value->value());
    if (const auto* value = dict.GetInteger(second)) return Clamp32(value->value());
    return 0;
}

// Expects a list that passed ShapeOk: the items are cast to dictionaries and their "ip" and "port"
// dereferenced unchecked.
void AddListPeers(const BencodeList& list, std::vector<TrackerPeer>& peers) {
    // The bound is on peers collected, so skipped items do not use up places.
    for (int32_t i = 0; i < list.count() && peers.size() < kMaxTrackerPeers; ++i) {
        const auto& item = static_cast<const BencodeDictionary&>(*list.GetAt(i));
        const std::string ip(item.GetString("ip")->c_str());  // up to a zero byte
        const int64_t port = item.GetInteger("port")->value();
        if (ip.size() > kMaxPeerIpText || port > 65535) continue;
        TrackerPeer peer;
        peer.ip = ip;
        peer.port = static_cast<uint16_t>(port);
        if (const BencodeString* id = item.GetString("peer id")) {
            peer.has_peer_id = true;
            std::copy_n(id->bytes().begin(), kPeerIdBytes, peer.peer_id.begin());
        }
        peers.push_back(std::move(peer));
    }
}

void AddCompactPeers(std::string_view bytes, std::vector<TrackerPeer>& peers) {
    // Comparing the end of the group with the size keeps the reads of group[0] to group[5] inside
    // the string.
    for (size_t at = 0; at + kCompactPeerBytes <= bytes.size() && peers.size() < kMaxTrackerPeers;
         at += kCompactPeerBytes) {
        const auto* group = reinterpret_cast<const uint8_t*>(bytes.data() + at);
        // The port is in network byte order, high byte first: 0x1A 0xE1 gives 26 * 256 + 225 =
        // 6881.
        const uint16_t port = static_cast<uint16_t>(group[4] << 8 | group[5]);
        if (port == 0) continue;
        // Room for the 15 characters of the longest address and the closing zero.
        char ip[16];
        std::snprintf(ip, sizeof(ip), "%u.%u.%u.%u", group[0], group[1], group[2], group[3]);
        TrackerPeer peer;
        peer.ip = ip;
        peer.port = port;
        peers.push_back(std::move(peer));
    }
}

// Forgets "last" when this answer and the peers we have fall clearly short of what the tracker
// knows of, so the next query starts from the top again.
void ApplyPaging(const AnnounceRequest& request, AnnounceOutcome& out) {
    // Widened to 64 bits first, so that a large peer_count cannot wrap the sum.
    const uint64_t total = uint64_t{request.peer_count} + out.peers.size();
    // With enough peers in hand the position is kept for a later query.
    if (total >= request.peers_wanted) return;
    const uint32_t known = out.num_peers != 0 ? out.num_peers : kAssumedTrackerPeers;
    const uint32_t wanted = request.complete ? known - out.done_peers : known;
    // The factor leaves a margin of a fifth. For an incomplete task and a tracker naming 100
    // peers, a total of 90 gives 108 and keeps last, while 80 gives 96 and resets it. The value -1
    // makes BuildAnnounceQuery leave "&last" out.
    if (static_cast<double>(total) * 1.2 < wanted) out.last = -1;
}

// Must be given a dictionary that passed ShapeOk.
AnnounceOutcome Apply(const BencodeDictionary& dict, const AnnounceRequest& request) {
    AnnounceOutcome out;
    out.last = request.last;
    out.tracker_id = request.tracker_id;
    if (const BencodeString* reason = dict.GetString("failure reason")) {
        // A refusal sets failed, not error: the exchange itself worked. Returning here keeps the
        // request's last and tracker id and leaves the peers empty.
        out.failed = true;
        out.failure_reason = std::string(reason->bytes());
        return out;
    }
    if (const BencodeString* warning = dict.GetString("warning message")) {
        out.warning_message = std::string(warning->bytes());
    }
    const auto* interval = dict.GetInteger("interval");
    out.interval = interval != nullptr && interval->value() > 0 ? Clamp32(interval->value())
                                                                : kDefaultTrackerInterval;
    if (const auto* last = dict.GetInteger("last")) {
        // Just the upper end needs a bound, because ShapeOk has already refused a negative "last".
        out.last = static_cast<int32_t>(
            std::min<int64_t>(last->value(), std::numeric_limits<int32_t>::max()));
    }
    const BencodeString* tracker_id = dict.GetString("tracker id");
    out.tracker_id = tracker_id != nullptr ? std::string(tracker_id->bytes()) : std::string();
    const auto* min_interval = dict.GetInteger("min interval");
    out.min_interval = min_interval != nullptr ? Clamp32(min_interval->value()) : 0;
    out.num_peers = EitherCount(dict, "num peers", "incomplete");
    out.done_peers = EitherCount(dict, "done peers", "complete");
    if (const BencodeList* list = dict.GetList("peers")) {
        AddListPeers(*list, out.peers);
    } else {
        // GetString cannot be null here: ShapeOk accepts "peers" as a list or a string and nothing
        // else.
        AddCompactPeers(dict.GetString("peers")->bytes(), out.peers);
    }
    ApplyPaging(request, out);
    return out;
}

}  // namespace

std::string BuildAnnounceQuery(const AnnounceRequest& request) {
    char totals[128];
    // Three 64-bit counters of up to 20 digits, a port of up to 10 and the names come to 104
    // characters, so 128 bytes hold the longest case.
    std::snprintf(totals, sizeof(totals),
                  "&port=%u&uploaded=%" PRIu64 "&downloaded=%" PRIu64 "&left=%" PRIu64,
                  unsigned{request.port}, request.uploaded, request.downloaded, request.left);
    std::string query;
    query.reserve(320 + request.report_ip.size() + 3 * request.tracker_id.size());
    query.append("info_hash=")
        .append(EscapeBytes(request.info_hash.data(), request.info_hash.size()))
        .append("&peer_id=")
        .append(EscapeBytes(request.peer_id.data(), request.peer_id.size()))
        .append(totals);
    // -1 stands for no position; 0 is a real value and is sent.
    if (request.last != -1) query.append("&last=").append(std::to_string(request.last));
    if (!request.report_ip.empty()) query.append("&ip=").append(request.report_ip);
    if (!request.tracker_id.empty())
        query.append("&trackerid=").append(Escaped(request.tracker_id));
    // With 30 peers of 50 wanted the query asks for 200, not for the missing 20. Once the want is
    // met the announce still goes out to report the totals, but asks for no peers.
    if (request.peer_count < request.peers_wanted) {
        query.append("&numwant=200");
        if (request.compact) query.append("&no_peer_id=1&compact=1");
    } else {
        query.append("&numwant=0");
    }
    if (!request.event.empty()) query.append("&event=").append(request.event);
    // A private tracker's URL carries its passkey in a query of its own.
    return AppendQuery(request.url, query);
}

AnnounceOutcome ParseTrackerReply(std::string_view body, std::string_view content_encoding,
                                  const AnnounceRequest& request) {
    // Both buffers live at function scope because body is a view that is pointed into one of them
    // and read until the decoding is done.
    ByteStream unpacked;
    std::string inflated;
    // The comparison is exact, and a body with another encoding name goes to the decoder as it
    // came.
    if (content_encoding == "gzip") {
        if (!GzipDecompress(body.data(), body.size(), unpacked, kMaxUnpackedReply)) {
            return Failure(request, -1, kUnzipFailed);
        }
        body = unpacked.view();
    } else if (content_encoding == "deflate") {
        if (!InflateDeflateBody(body.data(), body.size(), kMaxUnpackedReply, inflated)) {
            return Failure(request, -1, kDeflateFailed);
        }
        body = inflated;
    }
    // Tested after unpacking, so a compressed body that holds nothing is reported as no data too.
    if (body.empty()) return Failure(request, -1, kNoData);

    ByteStream stream;
    BencodeDictionary dict;
    // The size is checked before the cast to int32_t below it, and the stream is set back to its
    // start before Decode reads it; the short circuit keeps these steps in order.
    if (body.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()) ||
        stream.Write(body.data(), static_cast<int32_t>(body.size())) < 0 ||
        stream.Seek(0, 0) != 0 || !dict.Decode(stream)) {
        // Names the encoding for diagnosis: "[gzip]Bad data from tracker!", or "[]" in front when
        // there was none. An answer that decodes but has the wrong shape gets the plain text.
        std::string text = "[";
        text.append(content_encoding).append("]").append(kBadData);
        return Failure(request, -1, text);
    }
    if (!ShapeOk(dict)) return Failure(request, -1, kBadData);
    return Apply(dict, request);
}

AnnounceOutcome AnnounceOutcomeFromHttp(const HttpOutcome& http, const AnnounceRequest& request) {
    if (!http.ok) {
        // A failure without a code (not an http URL, the server closed early) is the answer's.
        if (http.error_code == 0) return Failure(request, -1, kBadData);
        return Failure(request, http.error_code, http.error_text);
    }
    return ParseTrackerReply(http.body, http.content_encoding, request);
}

HttpTrackerClient::HttpTrackerClient(EventLoop& loop, const TrackerClientOptions& options)
    : http_(loop, options.clock) {
    // Offers just the two encodings that ParseTrackerReply can undo; the lists have to change
    // together.
    http_.SetAcceptEncoding(kAcceptEncoding);
    http_.SetUserAgent(kUserAgent);
    http_.SetKeepAlive(false);
    http_.SetHttpVersion(1.0);
    http_.SetTimeouts(options.timeout_ms, options.timeout_ms, options.timeout_ms);
    http_.SetProxy(options.proxy);
}

void HttpTrackerClient::Announce(const AnnounceRequest& request, Done done) {
    // Ends an exchange still running before request_ and done_ are replaced, since its callback
    // reads both and would judge the old answer by the new request.
    http_.Abort();
    request_ = request;
    done_ = std::move(done);
    http_.Get(BuildAnnounceQuery(request_), [this](const HttpOutcome& http) {
        const AnnounceOutcome outcome = AnnounceOutcomeFromHttp(http, request_);
        // Moved to a local and cleared before the call, so the callback object outlives this
        // client if it is destroyed, and a new Announce made from inside the callback keeps the
        // done_ it sets.
        Done finished = std::move(done_);
        done_ = nullptr;
        // Last: the callback may destroy this client.
        if (finished) finished(outcome);
    });
}

void HttpTrackerClient::Abort() {
    http_.Abort();
    done_ = nullptr;
}

bool HttpTrackerClient::IsBusy() const {
    return http_.IsBusy();
}

void HttpTrackerClient::CheckTimeouts() {
    http_.CheckTimeouts();
}

}  // namespace vlk
