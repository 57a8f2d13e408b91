// pellago info: what a torrent file holds.

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/torrent_info.h"
#include "cli/usage.h"

namespace pellago {

namespace {

// Divides by 1024 until the value drops below it or TiB is reached, so larger sizes stay in TiB.
// Plain bytes print without decimals: 1000 gives "1000 B", while 1536 gives "1.50 KiB".
std::string HumanSize(uint64_t bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    char text[64];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.2f %s", value, units[unit]);
    return text;
}

// Formats seconds since the Unix epoch in UTC, so the output does not depend on the machine's time
// zone; 0 gives "1970-01-01 00:00:00 UTC".
std::string DateText(int32_t seconds) {
    const time_t t = seconds;
    tm utc{};
    gmtime_r(&t, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
    return text;
}

void PrintTorrent(const TorrentInfo& t) {
    std::printf("name:         %s\n", t.name.c_str());
    std::printf("size:         %llu bytes (%s)\n", static_cast<unsigned long long>(t.total_length),
                HumanSize(t.total_length).c_str());
    std::printf("piece size:   %u bytes\n", t.piece_size);
    std::printf("pieces:       %u\n", t.piece_count);
    std::printf("info hash:    %s\n", t.InfoHashHex().c_str());
    std::printf("created:      %s\n", DateText(t.creation_date).c_str());
    if (!t.comment.empty()) std::printf("comment:      %s\n", t.comment.c_str());
    std::printf("files:        %zu\n", t.files.size());
    for (const TorrentEntry& file : t.files)
        std::printf("  %15llu  %s\n", static_cast<unsigned long long>(file.length),
                    file.path.c_str());
    // The tier list may hold tiers that are themselves empty, so its size alone does not tell
    // whether there is a tracker. all_of is also true for a list without tiers.
    if (t.main_announce.empty() && std::all_of(t.tiers.begin(), t.tiers.end(),
                                               [](const auto& tier) { return tier.empty(); })) {
        std::printf("trackers:     no trackers\n");
        return;
    }
    std::printf("trackers:\n");
    if (!t.main_announce.empty()) std::printf("  announce    %s\n", t.main_announce.c_str());
    // Tiers are numbered from 0 by position; an empty one prints nothing, yet those after it keep
    // their numbers.
    for (size_t tier = 0; tier < t.tiers.size(); ++tier) {
        for (const std::string& url : t.tiers[tier])
            std::printf("  tier %-5zu  %s\n", tier, url.c_str());
    }
}

}  // namespace

int InfoCommand(const std::vector<std::string>& args) {
    const CommandLine cl(args, {"--passphrase", "--passphrase-file", "--code-page"}, {});
    if (!cl.ok()) return UsageError("info", cl.error());
    if (cl.positional().size() != 1) return UsageError("info", CommandSynopsis("info"));
    // IntValue leaves this 0 when --code-page is not given, and that 0 is what ReadTorrent then
    // receives.
    long long code_page = 0;
    if (!cl.IntValue("--code-page", code_page)) {
        return UsageError("info", "--code-page needs a number");
    }
    const std::string& path = cl.positional()[0];
    // Stays without a value when neither passphrase option is given, which ReadTorrent can tell
    // apart from an empty passphrase.
    std::optional<std::string> passphrase;
    if (std::string error; !cl.Passphrase(passphrase, error)) return Failure("info", error);
    std::string error;
    // An empty result means the read failed; the reason is then taken from error and printed after
    // the path.
    const std::optional<TorrentInfo> torrent =
        ReadTorrent(path, static_cast<int32_t>(code_page), passphrase, error);
    if (!torrent) return Failure("info", path + ": " + error);
    PrintTorrent(*torrent);
    return kExitOk;
}

}  // namespace pellago
