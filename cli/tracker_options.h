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
//   --proxy-file FILE        the same text on the first line of FILE; else $PELLAGO_PROXY.
//                            Both keep a proxy password out of process listings
//   (a tracker's error is printed whenever it differs from the last one it gave)
//   --verbose                prints each tracker's status line whenever it changes

#include <map>
#include <optional>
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

// Where a proxy text may come from, in this order: the option, the first line of the file the
// option names, the environment variable.
inline constexpr char kProxyOption[] = "--proxy";
inline constexpr char kProxyFileOption[] = "--proxy-file";
inline constexpr char kProxyVariable[] = "PELLAGO_PROXY";

// Parses a proxy text of the form above; false with error set (naming source, the option,
// file or variable it came from) when it is not one.
bool ParseProxy(const std::string& text, const std::string& source, ProxyOption& out,
                std::string& error);

// The proxy text the user gave, if any: --proxy, else the first line of --proxy-file, else
// $PELLAGO_PROXY; source is set to where it came from. False with error set when the file
// cannot be read.
class CommandLine;
bool ProxyText(const CommandLine& cl, std::optional<std::string>& text, std::string& source,
               std::string& error);

// Applies the proxy to the process (the kernel's proxy settings).
void ApplyProxy(const ProxyOption& proxy, bool trackers_only);

// The task's tracker URLs with their state; capacity: how many the torrent names at most.
std::vector<AnnounceDataRecord> TrackerRows(VLK_HANDLE task, int capacity);

// "trackers 1/2": groups whose URL in use answered its last announce, of all groups; empty when
// the task has no tracker.
std::string TrackerSummary(const std::vector<AnnounceDataRecord>& rows);

class StatusLine;

// Remembers the last error each tracker gave and prints a line (on stdout, above the status
// line) for its first error and each one that differs from the last: shown without --verbose,
// so a tracker that refuses the torrent is not hidden behind "trackers 0/1".
class TrackerErrors {
public:
    void Update(const std::vector<AnnounceDataRecord>& rows, StatusLine& status);

private:
    std::map<std::string, std::string> last_;
};

// Remembers each tracker's last status and prints a line (on stdout, below the status line) for
// each change.
class TrackerLog {
public:
    void Update(const std::vector<AnnounceDataRecord>& rows, StatusLine& status);

private:
    std::map<std::string, std::string> last_;
};

}  // namespace pellago
