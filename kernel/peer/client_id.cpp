#include "kernel/peer/client_id.h"

#include <string_view>

namespace vlk {

namespace {

// One row of the client table.
//   pattern: the leading id bytes to compare; '.' matches any byte
//   version: digits are id byte positions copied as characters, '.' is copied as is
struct ClientRule {
    std::string_view pattern;
    const char* name;
    const char* name_with_extension;  // used instead of name when the extension flag is set
    const char* version;
    bool own_family;
};

using namespace std::string_view_literals;

constexpr ClientRule kClientRules[] = {
    {"*QLN...-"sv, "Quillon ", "*Quillon ", "4.5.6", true},
    {"X......-"sv, "Torment ", nullptr, "1.2.3456", false},
    {"S...-"sv, "TheSHAD0W's ", nullptr, "1.2.3", false},
    {"U...-"sv, "UPnP ", nullptr, "1.2.3", false},
    {"T...-"sv, "BitTornado  ", nullptr, "1.2.3", false},
    {"A...-"sv, "ABC ", nullptr, "1.2.3", false},
    {"M.....--"sv, "?Official ", nullptr, "1.3.5", false},
    {"-AZ....-"sv, "Azureus ", nullptr, "3.4.5.6", false},
    {"-BB....-"sv, "BitBuddy ", nullptr, "3.4.5.6", false},
    {"-MT....-"sv, "MoonlightTorrent ", nullptr, "3.4.5.6", false},
    {"-LT....-"sv, "LibTorrent ", nullptr, "3.4.5.6", false},
    {"-BX....-"sv, "BitTorrent X ", nullptr, "3.4.5.6", false},
    {"-CT....-"sv, "CTorrent ", nullptr, "3.4.5.6", false},
    {"-TS....-"sv, "TorrentStorm ", nullptr, "3.4.5.6", false},
    {"-TN....-"sv, "TorrentDotNET ", nullptr, "3.4.5.6", false},
    {"-SS....-"sv, "SwarmScope ", nullptr, "3.4.5.6", false},
    {"-XT....-"sv, "XanTorrent ", nullptr, "3.4.5.6", false},
    {"Plus"sv, "Plus", nullptr, "", false},
    {"exbc"sv, "BitComet", nullptr, "", false},
    {"\0\2BS"sv, "BitSpirit", nullptr, "", false},
};

bool Matches(const PeerId& id, std::string_view pattern) {
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '.' && static_cast<uint8_t>(pattern[i]) != id.bytes[i]) return false;
    }
    return true;
}

// Pipeline limits of clients whose request queue is known (probed: requests beyond it go
// unanswered): the queue less 100.
struct PipelineLimitRule {
    std::string_view pattern;
    uint32_t requests;
};

constexpr PipelineLimitRule kPipelineLimitRules[] = {
    {"-LT....-"sv, 1900},  // libtorrent (rasterbar): 2000 queued
    {"A2-"sv, 1900},       // aria2 queues any number; this many is deep enough
    {"*QLN...-"sv, 1900},  // this client family: 2000 queued
};

}  // namespace

uint32_t PipelineLimitOf(const PeerId& id) {
    for (const PipelineLimitRule& rule : kPipelineLimitRules) {
        if (Matches(id, rule.pattern)) return rule.requests;
    }
    return kDefaultPipelineLimit;
}

ClientIdentity IdentifyClient(const PeerId& id, uint8_t extension_flag) {
    ClientIdentity identity;
    bool matched = false;
    for (const ClientRule& rule : kClientRules) {
        if (!Matches(id, rule.pattern)) continue;
        matched = true;
        identity.name = (extension_flag != 0 && rule.name_with_extension != nullptr)
                            ? rule.name_with_extension
                            : rule.name;
        for (const char* v = rule.version; *v != '\0'; ++v) {
            identity.name.push_back(*v == '.' ? '.' : static_cast<char>(id.bytes[*v - '0']));
        }
        if (rule.own_family) identity.own_family = true;
    }
    if (!matched) identity.name = "N/A";
    const size_t end = identity.name.find('\0');
    if (end != std::string::npos) identity.name.resize(end);
    if (identity.name.size() > kMaxClientNameLength) identity.name.resize(kMaxClientNameLength);
    return identity;
}

}  // namespace vlk
