/*
 * Settles which proxy to use and reports what the trackers say. ProxyText picks the proxy's text
 * from the command line, a file or the environment, ParseProxy splits and checks it, and
 * ApplyProxy hands the result to the kernel. TrackerRows fetches the rows that TrackerSummary
 * counts and that TrackerErrors and TrackerLog turn into lines above the status line, each
 * remembering the last text per URL so that only changes are printed.
 */
#include "cli/tracker_options.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <utility>

#include "cli/command_line.h"
#include "cli/swarm_session.h"

namespace pellago {

namespace {

struct ProxyScheme {
    const char* name;
    int type;
};

// No entry may use type 0, which ParseProxy takes to mean that the scheme was not found.
constexpr ProxyScheme kSchemes[] = {
    {"socks4", 1},
    {"socks4a", 2},
    {"socks5", 3},
    {"http", 4},
};

// The status of a URL that answered its last announce.
bool Answered(const std::string& status) {
    return status.rfind("Ok,", 0) == 0;
}

}  // namespace

bool ParseProxy(const std::string& text, const std::string& source, ProxyOption& out,
                std::string& error) {
    // Set up front, so every early return below already carries its message; it is cleared once
    // the whole text has passed.
    error = source +
            " needs TYPE://[USER:PASS@]HOST:PORT with TYPE socks4, socks4a, socks5 or "
            "http and HOST an IPv4 address";
    // Only the command line's own text is repeated: a file or the environment may hold a
    // password that should stay where it is.
    if (source == kProxyOption) error += ", not '" + text + "'";
    const size_t scheme_end = text.find("://");
    if (scheme_end == std::string::npos) return false;
    const std::string scheme = text.substr(0, scheme_end);
    ProxyOption proxy;
    // The whole scheme has to match in lower case: "socks4a" is not taken for "socks4", and
    // "SOCKS5" is refused.
    for (const ProxyScheme& known : kSchemes)
        if (scheme == known.name) proxy.type = known.type;
    if (proxy.type == 0) return false;
    std::string rest = text.substr(scheme_end + 3);
    // The login ends at the last '@' and its user at the first ':', so a password may hold both:
    // u:a@b:c@HOST:PORT gives user u and password a@b:c. A user name cannot hold a ':'.
    const size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        const std::string login = rest.substr(0, at);
        const size_t colon = login.find(':');
        if (colon == std::string::npos) return false;
        proxy.user = login.substr(0, colon);
        proxy.password = login.substr(colon + 1);
        proxy.has_credentials = true;
        rest = rest.substr(at + 1);
    }
    std::pair<std::string, int> address;
    // ParsePeer also refuses host names here, as it takes nothing but an IPv4 address and a port
    // in 1..65535.
    if (!ParsePeer(rest, address)) return false;
    proxy.host = address.first;
    proxy.port = address.second;
    error.clear();
    out = proxy;
    return true;
}

bool ProxyText(const CommandLine& cl, std::optional<std::string>& text, std::string& source,
               std::string& error) {
    // Emptied first, so returning true with no text tells the caller that no proxy was asked for.
    text.reset();
    if (const auto given = cl.Value(kProxyOption)) {
        text = *given;
        source = kProxyOption;
        return true;
    }
    if (const auto path = cl.Value(kProxyFileOption)) {
        std::ifstream in(*path);
        std::string line;
        // A named file that cannot be read, or is empty, is an error and does not fall through to
        // the environment, which could otherwise silently pick another proxy.
        if (!in || !std::getline(in, line)) {
            error = "cannot read the proxy file " + *path;
            return false;
        }
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        // Only the first line counts, so anything after it in the file is ignored.
        text = line;
        source = std::string(kProxyFileOption) + " " + *path;
        return true;
    }
    // A variable that is set but empty counts as not set.
    if (const char* variable = std::getenv(kProxyVariable); variable && *variable) {
        text = variable;
        source = kProxyVariable;
    }
    return true;
}

void ApplyProxy(const ProxyOption& proxy, bool trackers_only) {
    if (proxy.has_credentials) {
        Proxy_SetAuthProxy(proxy.type, proxy.host.c_str(), proxy.port, proxy.user.c_str(),
                           proxy.password.c_str());
    } else {
        Proxy_SetProxy(proxy.type, proxy.host.c_str(), proxy.port);
    }
    // Passed for both values, so the setting always follows the argument of the latest call.
    Proxy_SetOnlyTracker(trackers_only ? 1 : 0);
}

std::vector<AnnounceDataRecord> TrackerRows(VLK_HANDLE task, int capacity) {
    std::vector<AnnounceDataRecord> rows(static_cast<size_t>(capacity > 0 ? capacity : 0));
    int32_t count = 0;
    if (!rows.empty()) Stat_GetAnnounceData(task, rows.data(), &count, capacity);
    // Cuts the rows down to those filled in: with a capacity of 4, a count of 2 leaves 2 rows and
    // a count of 6 leaves 4.
    rows.resize(static_cast<size_t>(std::clamp<int32_t>(count, 0, capacity)));
    return rows;
}

std::string TrackerSummary(const std::vector<AnnounceDataRecord>& rows) {
    int groups = 0;
    int answered = 0;
    for (const AnnounceDataRecord& row : rows) {
        // Only rows in use count: three rows with two in use, one of them with a status starting
        // "Ok,", give "trackers 1/2".
        if (!row.in_use) continue;
        ++groups;
        if (Answered(row.status)) ++answered;
    }
    if (groups == 0) return "";
    return "trackers " + std::to_string(answered) + "/" + std::to_string(groups);
}

void TrackerErrors::Update(const std::vector<AnnounceDataRecord>& rows, StatusLine& status) {
    for (const AnnounceDataRecord& row : rows) {
        const std::string text(row.status);
        // Skipped rows leave last_ as it is, so an error that returns unchanged after a success is
        // not printed again.
        if (row.connecting || text.empty() || Answered(text)) continue;
        // emplace leaves an entry that already exists untouched, which is why a changed text is
        // assigned below.
        auto [entry, added] = last_.emplace(row.url, text);
        if (!added && entry->second == text) continue;
        entry->second = text;
        status.PrintAbove("tracker " + std::string(row.url) + ": " + text);
    }
}

// Unlike TrackerErrors this also records successes and connecting, so a repeated announce prints
// again: "Connecting" replaces the last status, and the answer then replaces "Connecting".
void TrackerLog::Update(const std::vector<AnnounceDataRecord>& rows, StatusLine& status) {
    for (const AnnounceDataRecord& row : rows) {
        // The elapsed time of an announce in flight changes all the time: shown once.
        const std::string text =
            row.connecting ? std::string("Connecting") : std::string(row.status);
        if (text.empty()) continue;
        auto [entry, added] = last_.emplace(row.url, text);
        if (!added && entry->second == text) continue;
        entry->second = text;
        status.PrintAbove("tracker " + std::string(row.url) + ": " + text);
    }
}

}  // namespace pellago
