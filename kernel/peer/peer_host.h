#pragma once
// PeerHost: what the connection manager and its peer connections need of their download task.
// The task (Downloader) implements it; everything here is called from the thread that runs the
// task's passes.

#include <cstdint>
#include <string>

#include "kernel/net/sha1.h"
#include "kernel/peer/peer_id.h"
#include "kernel/transfer/block_request.h"

namespace vlk {

class Choker;
class DownloadServices;
class LogFile;
class PieceStore;
class SettingsStore;
class TimedTaskQueue;

// This side of every connection: our peer id and where we listen.
struct LocalEndpoint {
    PeerId peer_id;
    std::string bind_ip;  // empty when listening on all interfaces
    uint16_t listen_port = 0;
};

class PeerHost {
public:
    virtual ~PeerHost() = default;

    // Seconds of the task's clock.
    virtual double Now() const = 0;
    // Running or paused, and not stopping: peers may connect and be served.
    virtual bool IsActive() const = 0;
    // Paused: no piece data goes out.
    virtual bool IsPaused() const = 0;
    // Every byte of the torrent is present.
    virtual bool HasAllData() const = 0;

    virtual LogFile& Log() = 0;
    virtual const SettingsStore& Settings() const = 0;
    virtual TimedTaskQueue& Tasks() = 0;
    // Ends the task loop's wait (a connection has work for it).
    virtual void WakeUp() = 0;

    // The open piece store, or null before the files are open.
    virtual PieceStore* OpenStore() = 0;
    virtual Sha1Hash InfoHash() const = 0;
    virtual LocalEndpoint Local() const = 0;

    // The upload limit is reached: no block goes out now.
    virtual bool UploadLimitReached() = 0;
    // Counts bytes of blocks sent to any peer (received ones go through Transfer()).
    virtual void CountUploaded(uint64_t bytes) = 0;
    // Reads a requested block of a complete piece into out (request.length bytes). kReady: out
    // holds it. kPending: its piece is being read from the disk; the task is woken once it is
    // in, and the same request is asked again. kFailed: it cannot be read. This reads it at once
    // from the store; a task may load pieces that are not cached on a disk worker instead.
    enum class UploadRead { kReady, kPending, kFailed };
    virtual UploadRead ReadForUpload(const BlockRequest& request, uint8_t* out);
    // The task's side of downloading (picker, request registry, limits); null when the task
    // does not download (connections then only record what remotes announce).
    virtual DownloadServices* Transfer() = 0;
    // The task's choker; null when nothing decides whom we upload to.
    virtual Choker* PeerChoker() = 0;
};

}  // namespace vlk
