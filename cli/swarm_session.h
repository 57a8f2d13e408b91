#pragma once
// SwarmSession: one torrent joined to the swarm for pellago download and seed. It runs the
// kernel's context (the listener and peer identity) and one download task in this process:
//
//   Open:  read the torrent (its info hash and name), write a private kernel config, start the
//          context, initialise the task with DIR/<torrent name> as destination and the resume
//          file DIR/.<INFO HASH>.resume, register the task for incoming peers, start it
//   Wait:  until the task runs (data opened and checked, or restored from the resume file),
//          failed, or Ctrl-C came
//   ...    the command adds peers, watches progress
//   Close: unregister, release the task (which saves the resume file), stop the context
//
// The kernel is reached through the wrapper's C interface only, in the order it states: context
// init and run; per task open, init, register its info hash for incoming peers, execute; at the
// end unregister, close the task, stop and release the context. The config and, unless
// VELKOR_LOG_DIR names a folder to keep them in, the kernel's logs live in a private temporary
// folder that is removed by the destructor. A failed task's reason is the kernel's own
// (Downloader_GetLastError).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/kernel_handles.h"
#include "cli/private_folder.h"
#include "cli/status_line.h"
#include "cli/torrent_info.h"

namespace pellago {

struct SessionOptions {
    std::string torrent_path;
    // The folder that holds (or will hold) the torrent's file or top folder.
    std::string folder;
    std::optional<std::string> passphrase;
    // kAnyPort: the first free port of 6881..6999; 0: a free port the system picks.
    static constexpr int kAnyPort = -1;
    int port = kAnyPort;
    // Empty: every interface.
    std::string bind_ip;
    // false: the torrent's trackers are not contacted.
    bool trackers = true;
    // true: the listening port is mapped on the local network's UPnP gateway for the run.
    bool upnp = false;
};

// How waiting for the task ended.
enum class WaitResult { kRunning, kFailed, kInterrupted };

class SwarmSession {
public:
    explicit SwarmSession(const char* command) : command_(command) {}
    ~SwarmSession();
    SwarmSession(const SwarmSession&) = delete;
    SwarmSession& operator=(const SwarmSession&) = delete;

    // Reads the torrent only (nothing started); false after printing why.
    bool OpenTorrent(const SessionOptions& options);
    // Starts the context and the task; false after printing why.
    bool Start();
    // Waits for the task to run, drawing the checking progress on stderr.
    WaitResult WaitRunning();
    // Unregisters and releases the task (saving the resume file) and stops the context.
    void Close();

    // The task shows the failed state.
    bool Failed() const;
    // Prints "pellago COMMAND: the task failed: <the kernel's reason>".
    void ReportFailure() const;

    const TorrentInfo& torrent() const { return torrent_; }
    VLK_HANDLE task() const { return task_.get(); }
    // The folder or file the data is stored in: folder + '/' + torrent name.
    const std::string& destination() const { return destination_; }
    uint16_t ListenPort() const;
    // Hands every address to the task; bad texts were refused by ParsePeer before.
    void AddPeers(const std::vector<std::pair<std::string, int>>& peers);

    // The task's tracker URLs with their state.
    std::vector<AnnounceDataRecord> Trackers() const;

private:
    // Prints "pellago COMMAND: message" and returns false.
    bool Fail(const std::string& message) const;
    // Why the task failed in the kernel's words (Downloader_GetLastError).
    std::string TaskError() const;
    bool WriteConfig(const std::string& path) const;
    bool StartTask(const std::string& config);

    const char* command_;
    SessionOptions options_;
    TorrentInfo torrent_;
    std::string key_;
    std::string destination_;
    // Declared before the task, so the task's log is closed before its folder goes.
    std::optional<PrivateFolder> private_folder_;
    DownloaderHandle task_;
    bool context_started_ = false;
    bool registered_ = false;
};

// "IP:PORT" (IPv4 dotted quad) into its parts; false for anything else.
bool ParsePeer(const std::string& text, std::pair<std::string, int>& out);
// A rate in bytes per second: a number with an optional suffix k (KiB/s) or M (MiB/s); 0 means
// unlimited. False for anything else.
bool ParseRate(const std::string& text, double& bytes_per_second);
// 1536 -> "1.5 KiB": bytes with a 1024-based unit.
std::string HumanBytes(double bytes);
// Seconds as "m:ss" or "h:mm:ss"; "--" when unknown (0 or less).
std::string HumanDuration(double seconds);

// How often the command loops look at the task and at Ctrl-C: a finished download exits within
// this time.
constexpr auto kPollStep = std::chrono::milliseconds(20);

}  // namespace pellago
