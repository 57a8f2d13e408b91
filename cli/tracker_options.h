#pragma once
// The tracker and proxy options of pellago download and seed, and what the commands show of the
// task's trackers.
//
//   --no-trackers            the torrent's trackers are not contacted (peers come from --peer
//                            and from peers that connect)
//   --proxy TYPE://[USER:PASS@]HOST:PORT
//                            TYPE socks4, socks4a, socks5 or http (CONNECT); HOST a dotted IPv4
//                            address. Tracker announces go through it, and peer connections
//                            too unless --proxy-trackers-only is given
//   --verbose                prints each tracker's status line whenever it changes

#include <map>
#include <string>
#include <vector>

#include "pellago_downloader.h"

namespace pellago {

struct ProxyOption {
    // The kernel's proxy types: 1 SOCKS4, 2 SOCKS4a, 3 SOCKS5, 4 HTTP CONNECT.
    int type = 0;
    std::string host;
    int port = 0;
    bool has_credentials = false;
    std::string user;
    std::string password;
};

// Parses the --proxy value; false with error set when it is not of the form above.
bool ParseProxy(const std::string& text, ProxyOption& out, std::string& error);

// Applies the proxy to the process (the kernel's proxy settings).
void ApplyProxy(const ProxyOption& proxy, bool trackers_only);

// The task's tracker URLs with their state; capacity: how many the torrent names at most.
std::vector<AnnounceDataRecord> TrackerRows(VLK_HANDLE task, int capacity);

// "trackers 1/2": groups whose URL in use answered its last announce, of all groups; empty when
// the task has no tracker.
std::string TrackerSummary(const std::vector<AnnounceDataRecord>& rows);

class StatusLine;

// Remembers each tracker's last status and prints a line (on stdout, below the status line) for
// each change.
class TrackerLog {
public:
    void Update(const std::vector<AnnounceDataRecord>& rows, StatusLine& status);

private:
    std::map<std::string, std::string> last_;
};

}  // namespace pellago
