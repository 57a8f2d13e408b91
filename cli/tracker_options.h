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

#include "kernel/net/proxy_settings.h"

namespace vlk {
class Downloader;
}

namespace pellago {

// Parses the --proxy value; false with error set when it is not of the form above.
bool ParseProxy(const std::string& text, vlk::ProxySettings& out, std::string& error);

// Applies the proxy to the process (the kernel's proxy settings).
void ApplyProxy(const vlk::ProxySettings& proxy, bool trackers_only);

// "trackers 1/2": groups whose URL in use answered its last announce, of all groups; empty when
// the task has no tracker.
std::string TrackerSummary(const vlk::Downloader& task);

class StatusLine;

// Remembers each tracker's last status and prints a line (on stdout, below the status line) for
// each change.
class TrackerLog {
public:
    void Update(const vlk::Downloader& task, StatusLine& status);

private:
    std::map<std::string, std::string> last_;
};

}  // namespace pellago
