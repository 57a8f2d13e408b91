// The Stat family, storage values and transfer totals: every export reads the task's figures
// (Downloader::Figures), the snapshot its pass published, but the transfer totals, which are
// atomics of the rate measures: a host never waits for the loop.

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kernel/api/export_guard.h"
#include "kernel/api/velkor.h"
#include "kernel/config/log_file.h"
#include "kernel/core/downloader.h"
#include "kernel/core/task_snapshot.h"
#include "kernel/net/socket.h"
#include "kernel/peer/connection_manager.h"

namespace {

// Copies a download task's published figures into plain C numbers and packed records. Most exports
// take the current snapshot through a shared pointer, read one field, clamp it where the C type is
// narrower and return it, with 0 as the fallback. A few ask the task itself: the transfer totals,
// the running time and the log path. The record copiers share one pattern: zero the count, check
// the arguments, hold the snapshot, fill at most max_count records and set the count last.
vlk::Downloader& D(VLK_HANDLE h) {
    return *static_cast<vlk::Downloader*>(h);
}
std::shared_ptr<const vlk::TaskSnapshot> F(VLK_HANDLE h) {
    return D(h).Figures();
}

// Narrows an unsigned counter to the signed type of the C interface. A value above the int64_t
// maximum is held at that maximum; a plain cast would turn it negative.
int64_t Signed64(uint64_t value) {
    return static_cast<int64_t>(
        std::min<uint64_t>(value, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
}

// Reads one entry of the per-file byte counts. The negative test comes before the cast, because -1
// as size_t would be a huge index. With 3 entries, indexes 0 to 2 are read and 3 gives 0; an empty
// list gives 0 for any index.
uint64_t FileHave(const vlk::TaskSnapshot& figures, int file_index) {
    if (file_index < 0 || static_cast<size_t>(file_index) >= figures.file_have.size()) return 0;
    return figures.file_have[static_cast<size_t>(file_index)];
}

// Same clamp for 32-bit results: 3,000,000,000 is returned as 2,147,483,647, while 5,000 passes
// unchanged.
int32_t Signed32(uint64_t value) {
    return static_cast<int32_t>(
        std::min<uint64_t>(value, static_cast<uint64_t>(std::numeric_limits<int32_t>::max())));
}

}  // namespace

extern "C" {

int64_t VLK_Stat_GetTotalFileHaveSize(VLK_HANDLE h) {
    // The temporary shared pointer lives to the end of the expression, so the snapshot can't be
    // freed between taking it and reading the field, even if a newer one is published meanwhile.
    return vlk::GuardedCall<int64_t>(__func__, 0, [&] { return Signed64(F(h)->store.total_have); });
}

int64_t VLK_Stat_GetSelectedFileHaveSize(VLK_HANDLE h) {
    return vlk::GuardedCall<int64_t>(__func__, 0,
                                     [&] { return Signed64(F(h)->store.selected_have); });
}

int64_t VLK_Stat_GetBadDataSize(VLK_HANDLE h) {
    return vlk::GuardedCall<int64_t>(__func__, 0, [&] { return Signed64(F(h)->store.bad_bytes); });
}

// Bytes counted by the task's download and upload rate measures; 0 before they start (Init) and
// after Release. Read from the measures themselves (an atomic each, no lock), so the totals are
// exact the moment a transfer ends rather than at the next publication.
int64_t VLK_Stat_GetDownloaded(VLK_HANDLE h) {
    return vlk::GuardedCall<int64_t>(__func__, 0,
                                     [&] { return Signed64(D(h).DownloadMeasure().Total()); });
}

int64_t VLK_Stat_GetUploaded(VLK_HANDLE h) {
    return vlk::GuardedCall<int64_t>(__func__, 0,
                                     [&] { return Signed64(D(h).UploadMeasure().Total()); });
}

int64_t VLK_Stat_GetCheckPieceSize(VLK_HANDLE h) {
    return vlk::GuardedCall<int64_t>(__func__, 0,
                                     [&] { return Signed64(F(h)->store.checked_bytes); });
}

int64_t VLK_Stat_GetAllocSpaceSize(VLK_HANDLE h) {
    // This figure sits beside the store figures in the snapshot, not inside them, which lets it be
    // reported while the files are still opening.
    return vlk::GuardedCall<int64_t>(__func__, 0, [&] { return Signed64(F(h)->allocated_bytes); });
}

int64_t VLK_Stat_GetWriteDiskCount(VLK_HANDLE h) {
    return vlk::GuardedCall<int64_t>(__func__, 0,
                                     [&] { return Signed64(F(h)->store.write_requests); });
}

int64_t VLK_Stat_GetRealWriteDiskCount(VLK_HANDLE h) {
    return vlk::GuardedCall<int64_t>(__func__, 0, [&] { return Signed64(F(h)->store.write_real); });
}

int64_t VLK_Stat_GetReadDiskCount(VLK_HANDLE h) {
    return vlk::GuardedCall<int64_t>(__func__, 0,
                                     [&] { return Signed64(F(h)->store.read_requests); });
}

int64_t VLK_Stat_GetRealReadDiskCount(VLK_HANDLE h) {
    return vlk::GuardedCall<int64_t>(__func__, 0, [&] { return Signed64(F(h)->store.read_real); });
}

int64_t VLK_Stat_GetFileHaveSize(VLK_HANDLE h, int file_index) {
    // The helper takes the snapshot by reference; the temporary pointer behind *F(h) stays alive
    // until the call has returned.
    return vlk::GuardedCall<int64_t>(__func__, 0,
                                     [&] { return Signed64(FileHave(*F(h), file_index)); });
}

// The value behind this export is only ever reset, so it is always 0.
int32_t VLK_Stat_GetLastDataSize(VLK_HANDLE) {
    return 0;
}

int32_t VLK_Stat_GetCheckPieceCount(VLK_HANDLE h) {
    return vlk::GuardedCall<int32_t>(__func__, 0,
                                     [&] { return Signed32(F(h)->store.checked_pieces); });
}

int32_t VLK_Stat_GetMaxCacheSize(VLK_HANDLE h) {
    // The cache sizes are returned in 32 bits, so a capacity of 2 GiB or more is reported as
    // 2,147,483,647.
    return vlk::GuardedCall<int32_t>(__func__, 0,
                                     [&] { return Signed32(F(h)->store.cache_capacity); });
}

int32_t VLK_Stat_GetUseCacheSize(VLK_HANDLE h) {
    return vlk::GuardedCall<int32_t>(__func__, 0, [&] { return Signed32(F(h)->store.cache_used); });
}

double VLK_Stat_GetRunningTime(VLK_HANDLE h) {
    // Asked of the task directly, not of the snapshot, so the value doesn't depend on when the
    // last one was published.
    return vlk::GuardedCall(__func__, 0.0, [&] { return D(h).RunningTime(); });
}

double VLK_Stat_GetDownloadTime(VLK_HANDLE h) {
    return vlk::GuardedCall(__func__, 0.0, [&] { return F(h)->store.download_time; });
}

double VLK_Stat_GetLeftTime(VLK_HANDLE h) {
    return vlk::GuardedCall(__func__, 0.0, [&] { return F(h)->store.left_time; });
}

// Current rates of the task's measures (reading a rate lets it decay while nothing arrives);
// 0 before they start.
double VLK_Stat_GetDownloadRate(VLK_HANDLE h) {
    return vlk::GuardedCall(__func__, 0.0, [&] { return F(h)->download_rate; });
}

double VLK_Stat_GetUploadRate(VLK_HANDLE h) {
    return vlk::GuardedCall(__func__, 0.0, [&] { return F(h)->upload_rate; });
}

double VLK_Stat_GetWriteDiskFrenq(VLK_HANDLE h) {
    return vlk::GuardedCall(__func__, 0.0, [&] { return F(h)->store.write_request_frequency; });
}

double VLK_Stat_GetRealWriteDiskFrenq(VLK_HANDLE h) {
    return vlk::GuardedCall(__func__, 0.0, [&] { return F(h)->store.write_real_frequency; });
}

double VLK_Stat_GetReadDiskFrenq(VLK_HANDLE h) {
    return vlk::GuardedCall(__func__, 0.0, [&] { return F(h)->store.read_request_frequency; });
}

double VLK_Stat_GetRealReadDiskFrenq(VLK_HANDLE h) {
    return vlk::GuardedCall(__func__, 0.0, [&] { return F(h)->store.read_real_frequency; });
}

void VLK_Stat_GetPieceState(VLK_HANDLE h, uint8_t* out) {
    vlk::GuardedCall(__func__, [&] {
        // A null buffer is accepted and ignored. No size is passed in, so the caller must provide
        // one byte for each piece.
        if (out == nullptr) return;
        // The named pointer keeps this snapshot alive through the copy; the reference below points
        // into it and would dangle if a new publication freed it.
        const std::shared_ptr<const vlk::TaskSnapshot> figures = F(h);
        const std::vector<uint8_t>& percents = figures->piece_percents;
        // An empty list leaves the buffer untouched, so a host that reads it anyway sees its own
        // earlier contents. The test also keeps memcpy from getting the null pointer an empty
        // vector may return.
        if (!percents.empty()) std::memcpy(out, percents.data(), percents.size());
    });
}

// Ties the public constant to the kernel's own limit at compile time. Hosts size their buffers by
// the header, so raising only one of the two stops the build.
static_assert(VLK_MAX_LOG_PATH == vlk::LogFile::kMaxPathBytes,
              "the header states the longest log path the kernel opens");

void VLK_Stat_GetLogPathFileName(VLK_HANDLE h, char* out) {
    vlk::GuardedCall(__func__, [&] {
        if (out == nullptr) return;
        // The interface gives no buffer size: the path and its terminating zero are copied,
        // never more than VLK_MAX_LOG_PATH bytes (a log with a longer path is never opened).
        const std::string path = D(h).LogPath();
        // One byte is kept back for the terminator: a path of 1023 bytes fills all 1024 bytes of
        // the buffer, and an empty path writes just the zero.
        const size_t length = std::min<size_t>(path.size(), VLK_MAX_LOG_PATH - 1);
        std::memcpy(out, path.data(), length);
        out[length] = '\0';
    });
}

// The task's connection counters.
int32_t VLK_Stat_GetTotalPeerCount(VLK_HANDLE h) {
    // The connection counters and the sampled peer kinds are returned without the clamp used for
    // the unsigned byte and request counters.
    return vlk::GuardedCall<int32_t>(__func__, 0, [&] { return F(h)->counts.connected; });
}

int32_t VLK_Stat_GetActivePeerCount(VLK_HANDLE h) {
    return vlk::GuardedCall<int32_t>(__func__, 0, [&] { return F(h)->counts.outgoing_connected; });
}

int32_t VLK_Stat_GetPassivePeerCount(VLK_HANDLE h) {
    return vlk::GuardedCall<int32_t>(__func__, 0, [&] { return F(h)->counts.incoming_connected; });
}

int32_t VLK_Stat_GetConnectingPeerCount(VLK_HANDLE h) {
    return vlk::GuardedCall<int32_t>(__func__, 0, [&] { return F(h)->counts.connecting; });
}

// The peer-count sampler's last run (every 10 s; zeros before the first).
int32_t VLK_Stat_GetSeedCount(VLK_HANDLE h) {
    return vlk::GuardedCall<int32_t>(__func__, 0, [&] { return F(h)->kinds.seeds; });
}

int32_t VLK_Stat_GetDownloadPeerCount(VLK_HANDLE h) {
    return vlk::GuardedCall<int32_t>(__func__, 0, [&] { return F(h)->kinds.download_peers; });
}

int32_t VLK_Stat_GetUploadPeerCount(VLK_HANDLE h) {
    return vlk::GuardedCall<int32_t>(__func__, 0, [&] { return F(h)->kinds.upload_peers; });
}

double VLK_Stat_GetHealthRate(VLK_HANDLE h) {
    return vlk::GuardedCall<double>(__func__, 0.0, [&] { return F(h)->health_rate; });
}

// What the task's trackers last reported, summed over its announce groups every minute.
int32_t VLK_Stat_GetTotalAvailSeedCount(VLK_HANDLE h) {
    return vlk::GuardedCall<int32_t>(__func__, 0, [&] { return F(h)->total_seeds; });
}

int32_t VLK_Stat_GetTotalAvailPeerCount(VLK_HANDLE h) {
    return vlk::GuardedCall<int32_t>(__func__, 0, [&] { return F(h)->total_peers; });
}

int32_t VLK_Stat_GetOldSeedPeerCount(VLK_HANDLE h) {
    // Unlike the tracker totals above, this count goes through the 32-bit clamp.
    return vlk::GuardedCall<int32_t>(__func__, 0, [&] { return Signed32(F(h)->departed_seeds); });
}

// Address and port of every outgoing connection whose handshake is done, at most max_count.
void VLK_Stat_GetMiniPeerData(VLK_HANDLE h, MiniPeerRecord* records, int32_t* count,
                              int32_t max_count) {
    vlk::GuardedCall(__func__, 0, [&] {
        // The count is zeroed before any other check, and set again only after the last record is
        // written. An early return or a failure in between therefore leaves 0, and the host never
        // reads half-filled records as valid.
        if (count != nullptr) *count = 0;
        if (records == nullptr || count == nullptr || max_count <= 0) return 0;
        const std::shared_ptr<const vlk::TaskSnapshot> figures = F(h);
        const std::vector<vlk::PeerEndpoint>& peers = figures->outgoing;
        // The cast of max_count relies on the test above: a negative value would become a huge
        // size_t and lift the limit. With 30 peers and max_count 20, 20 records are written; with
        // 5 peers, 5.
        const size_t n = std::min(peers.size(), static_cast<size_t>(max_count));
        for (size_t i = 0; i < n; ++i) {
            MiniPeerRecord record;
            record.ip = htonl(peers[i].address.Ipv4HostOrder());
            record.port = peers[i].port();
            // The finished record is copied as raw bytes into slot i; the packed layout has no
            // padding, so slot i starts at byte 6 * i of the host's array.
            std::memcpy(&records[i], &record, sizeof record);
        }
        *count = static_cast<int32_t>(n);
        return 0;
    });
}

// One record per connection whose handshake is done, in list order, at most max_count.
void VLK_Stat_GetPeerData(VLK_HANDLE h, PeerDataRecord* records, int32_t* count,
                          int32_t max_count) {
    vlk::GuardedCall(__func__, 0, [&] {
        if (count != nullptr) *count = 0;
        if (records == nullptr || count == nullptr || max_count <= 0) return 0;
        // Names, ids and rates are all read from this one snapshot, so the records agree with each
        // other even if the task publishes again during the loop.
        const std::shared_ptr<const vlk::TaskSnapshot> figures = F(h);
        const std::vector<vlk::PeerSnapshot>& peers = figures->peers;
        const size_t n = std::min(peers.size(), static_cast<size_t>(max_count));
        for (size_t i = 0; i < n; ++i) {
            const vlk::PeerSnapshot& peer = peers[i];
            PeerDataRecord record;
            // Clears the whole record first. The reserved tail is never written below, and the
            // client text relies on these zeros for its terminator and padding.
            std::memset(&record, 0, sizeof record);
            // The record holds an IPv4 address in network order; another family leaves it 0.
            record.ip = htonl(peer.address.Ipv4HostOrder());
            record.port = peer.address.port();
            // The length comes from the destination field, so exactly 20 bytes of the id are
            // copied. The id is binary and has no terminator.
            std::memcpy(record.peer_id, peer.peer_id.bytes.data(), sizeof record.peer_id);
            record.initiated_locally = peer.outgoing ? 1 : 0;
            // At most 63 bytes go into the 69-byte field, which leaves at least 6 zero bytes from
            // the memset. An 80-byte description is cut to its first 63 bytes; the cut counts
            // bytes, so it can split a multi-byte UTF-8 character.
            std::memcpy(record.client, peer.client.data(),
                        std::min<size_t>(peer.client.size(), 63));
            record.have_bytes = peer.have_bytes;
            // The record's rates and times are 4-byte floats; changing them to double would break
            // the 392-byte layout the header asserts.
            record.download_rate = static_cast<float>(peer.download_rate);
            record.upload_rate = static_cast<float>(peer.upload_rate);
            record.downloaded = peer.downloaded;
            record.uploaded = peer.uploaded;
            record.connected_seconds = static_cast<float>(peer.connected_seconds);
            record.peer_have_rate = static_cast<float>(peer.have_rate);
            std::memcpy(&records[i], &record, sizeof record);
        }
        *count = static_cast<int32_t>(n);
        return 0;
    });
}

}  // extern "C"

// Defined after the extern "C" block has closed, yet it keeps C linkage, because the header
// already declared it with that linkage. The header must stay included above this definition.
void VLK_Stat_GetAnnounceData(VLK_HANDLE h, AnnounceDataRecord* records, int32_t* count,
                              int max_count) {
    vlk::GuardedCall(__func__, 0, [&] {
        if (count != nullptr) *count = 0;
        if (records == nullptr || count == nullptr || max_count <= 0) return 0;
        // The row reference in the loop points into this snapshot, which must outlive the last
        // copy.
        const std::shared_ptr<const vlk::TaskSnapshot> figures = F(h);
        const std::vector<vlk::AnnounceRow>& rows = figures->trackers;
        const size_t n = std::min(rows.size(), static_cast<size_t>(max_count));
        for (size_t i = 0; i < n; ++i) {
            const vlk::AnnounceRow& row = rows[i];
            AnnounceDataRecord record;
            // The zero bytes end both texts and also fill the record's unused zero field, which
            // nothing below sets.
            std::memset(&record, 0, sizeof record);
            // One byte of the 512 is left for the terminator: a URL of 600 bytes is cut to 511,
            // one of 40 is followed by 472 zeros.
            std::memcpy(record.url, row.url.data(),
                        std::min(row.url.size(), sizeof record.url - 1));
            record.connecting = row.connecting ? 1 : 0;
            record.in_use = row.in_use ? 1 : 0;
            record.attempts = row.attempts;
            record.failures = row.failures;
            record.next_announce_in = static_cast<float>(row.next_announce_in);
            record.last_answer_time = static_cast<float>(row.last_answer_time);
            // Same cut as for the URL, so a long tracker message loses its end but stays a valid C
            // string.
            std::memcpy(record.status, row.status.data(),
                        std::min(row.status.size(), sizeof record.status - 1));
            std::memcpy(&records[i], &record, sizeof record);
        }
        *count = static_cast<int32_t>(n);
        return 0;
    });
}
