#pragma once
// HttpTrackerClient: one announce over HTTP. It builds the announce query, fetches it with the
// HttpClient (through the options' proxy), undoes a gzip or deflate content encoding, decodes the
// bencoded answer, checks its shape and turns it into the outcome.
//
//   Announce -> BuildAnnounceQuery -> HttpClient::Get -> AnnounceOutcomeFromHttp
//                                                          |-> ParseTrackerReply (body, encoding)
//
// Shape of an accepted answer (checked in this order; anything else is "Bad data from tracker!"):
//   "failure reason"  string; when present the answer is a refusal and nothing else is read
//   "warning message" string
//   "peers"           required: a list of {"ip": string, "port": int > 0, "peer id": 20 bytes}
//                     or a compact string of 6-byte groups (4 address bytes, 2 port bytes)
//   "interval"        int; kDefaultTrackerInterval when absent, not an int, or not above 0
//   "min interval"    int > 0; "tracker id" string
//   "num peers" "done peers" "incomplete" "complete" "last"   ints >= 0
//
// Peers taken from one answer are bounded by kMaxTrackerPeers; a peer whose "ip" does not fit
// the 15 characters of a dotted address (a host name) or whose port is 0 or above 65535 is
// skipped.

#include <string>
#include <string_view>

#include "kernel/net/http_client.h"
#include "kernel/tracker/tracker_client.h"

namespace vlk {

inline constexpr size_t kMaxTrackerPeers = 1000;
// A gzip or deflate answer may unpack to as much as the HTTP client takes for a body; unpacking
// stops there, so a small bomb never costs more memory than a plain answer could.
inline constexpr size_t kMaxUnpackedReply = HttpClient::kDefaultMaxBodyBytes;
// The interval kept when an answer names none that is usable (missing, 0 or negative): its
// peers still count, and the tracker is asked again at the announce manager's usual pace.
inline constexpr uint32_t kDefaultTrackerInterval = 1800;

// The announce URL: url with "info_hash=...&peer_id=...&port=...&uploaded=...&downloaded=...
// &left=..." then &last, &ip, &trackerid, &numwant (with the compact request) and &event as they
// apply added to its query (AppendQuery: after "?", or after "&" when url already has a query,
// as a private tracker's "/announce?passkey=..." does).
std::string BuildAnnounceQuery(const AnnounceRequest& request);

// The outcome of a tracker answer body with its Content-Encoding (lower case, trimmed).
AnnounceOutcome ParseTrackerReply(std::string_view body, std::string_view content_encoding,
                                  const AnnounceRequest& request);

// The outcome of a finished HTTP exchange: its failure, or the parsed answer.
AnnounceOutcome AnnounceOutcomeFromHttp(const HttpOutcome& http, const AnnounceRequest& request);

class HttpTrackerClient final : public TrackerClient {
public:
    HttpTrackerClient(EventLoop& loop, const TrackerClientOptions& options);

    void Announce(const AnnounceRequest& request, Done done) override;
    void Abort() override;
    bool IsBusy() const override;
    void CheckTimeouts() override;

    HttpClient& http() { return http_; }

private:
    HttpClient http_;
    AnnounceRequest request_;
    Done done_;
};

}  // namespace vlk
