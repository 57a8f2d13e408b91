#include "cli/tracker_options.h"

#include <cstdio>
#include <utility>

#include "cli/swarm_session.h"
#include "kernel/core/downloader.h"

namespace pellago {

namespace {

struct ProxyScheme {
    const char* name;
    vlk::ProxyType type;
};

constexpr ProxyScheme kSchemes[] = {
    {"socks4", vlk::ProxyType::kSocks4},
    {"socks4a", vlk::ProxyType::kSocks4a},
    {"socks5", vlk::ProxyType::kSocks5},
    {"http", vlk::ProxyType::kHttpConnect},
};

// The status of a URL that answered its last announce.
bool Answered(const std::string& status) {
    return status.rfind("Ok,", 0) == 0;
}

}  // namespace

bool ParseProxy(const std::string& text, vlk::ProxySettings& out, std::string& error) {
    error =
        "--proxy needs TYPE://[USER:PASS@]HOST:PORT with TYPE socks4, socks4a, socks5 or "
        "http and HOST an IPv4 address, not '" +
        text + "'";
    const size_t scheme_end = text.find("://");
    if (scheme_end == std::string::npos) return false;
    const std::string scheme = text.substr(0, scheme_end);
    vlk::ProxySettings proxy;
    for (const ProxyScheme& known : kSchemes)
        if (scheme == known.name) proxy.type = static_cast<int>(known.type);
    if (proxy.type == 0) return false;
    std::string rest = text.substr(scheme_end + 3);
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
    if (!ParsePeer(rest, address)) return false;
    proxy.host = address.first;
    proxy.port = address.second;
    error.clear();
    out = proxy;
    return true;
}

void ApplyProxy(const vlk::ProxySettings& proxy, bool trackers_only) {
    vlk::ProxyConfig& config = vlk::ProxyConfig::Instance();
    if (proxy.has_credentials) {
        config.SetAuthProxy(proxy.type, proxy.host.c_str(), proxy.port, proxy.user.c_str(),
                            proxy.password.c_str());
    } else {
        config.SetProxy(proxy.type, proxy.host.c_str(), proxy.port);
    }
    config.SetOnlyTracker(trackers_only ? 1 : 0);
}

std::string TrackerSummary(const vlk::Downloader& task) {
    const std::vector<vlk::AnnounceRow> rows = task.Trackers().Rows();
    int groups = 0;
    int answered = 0;
    for (const vlk::AnnounceRow& row : rows) {
        if (!row.in_use) continue;
        ++groups;
        if (Answered(row.status)) ++answered;
    }
    if (groups == 0) return "";
    return "trackers " + std::to_string(answered) + "/" + std::to_string(groups);
}

void TrackerLog::Update(const vlk::Downloader& task, StatusLine& status) {
    for (const vlk::AnnounceRow& row : task.Trackers().Rows()) {
        // The elapsed time of an announce in flight changes all the time: shown once.
        const std::string text = row.connecting ? std::string("Connecting") : row.status;
        if (text.empty()) continue;
        auto [entry, added] = last_.emplace(row.url, text);
        if (!added && entry->second == text) continue;
        entry->second = text;
        status.Finish();
        std::printf("tracker %s: %s\n", row.url.c_str(), text.c_str());
        std::fflush(stdout);
    }
}

}  // namespace pellago
