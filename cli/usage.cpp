/*
 * Holds pellago's help as one text per command and assembles the output from shared pieces. A
 * command's help is its own text plus the notes its table entry asks for and a common footer. The
 * one-line synopsis for usage errors is cut out of that finished help by indentation alone, so the
 * blanks at the start of each line in the texts carry meaning. The global help strings the same
 * command texts together and prints each note once.
 */
#include "cli/usage.h"

#include <algorithm>
#include <cstring>

namespace pellago {

namespace {

// The layout all five command texts keep: two blanks before the command's name, at least seven
// before further synopsis lines, exactly six before the explanation, and a newline at the end.
// CommandSynopsis finds the end of the synopsis by these widths.
constexpr char kInfoHelp[] =
    "  info FILE.torrent [--passphrase P | --passphrase-file FILE] [--code-page N]\n"
    "      print name, size, pieces, info hash, files and trackers\n";

constexpr char kMakeHelp[] =
    "  make SOURCE -o OUT.torrent -t URL [-t URL ...] [--tier URL,URL ...]\n"
    "       [--piece-size N|auto] [--comment TEXT] [--passphrase P | --passphrase-file FILE]\n"
    "       [--force]\n"
    "      make a torrent of a file or a folder; each -t is a tier of its own, each --tier\n"
    "      one tier of several URLs (the first URL given is the main announce URL); --force\n"
    "      replaces an existing OUT.torrent; Ctrl-C stops without writing anything\n";

constexpr char kCheckHelp[] =
    "  check FILE.torrent DIR [--passphrase P | --passphrase-file FILE]\n"
    "      check the data in DIR (the folder holding the torrent's file or top folder)\n"
    "      piece by piece without changing anything there; exit status 0 only when\n"
    "      everything is present\n";

constexpr char kDownloadHelp[] =
    "  download FILE.torrent DIR [--peer IP:PORT ...] [--max-down RATE] [--max-up RATE]\n"
    "           [--port N] [--bind IP] [--seed] [--passphrase P | --passphrase-file FILE]\n"
    "           [--no-trackers] [--proxy URL | --proxy-file FILE] [--proxy-trackers-only]\n"
    "           [--upnp] [--verbose]\n"
    "      download into DIR from the torrent's trackers, the peers given and peers that\n"
    "      connect; exit status 0 once all data is present and verified, or with --seed keep\n"
    "      serving it until Ctrl-C. Ctrl-C saves what was fetched (DIR/.<INFO HASH>.resume):\n"
    "      a rerun goes on from there. DIR is created when missing and must be writable\n";

constexpr char kSeedHelp[] =
    "  seed FILE.torrent DIR [--port N] [--bind IP] [--max-up RATE]\n"
    "       [--passphrase P | --passphrase-file FILE] [--no-trackers]\n"
    "       [--proxy URL | --proxy-file FILE] [--proxy-trackers-only] [--upnp] [--verbose]\n"
    "      check the data in DIR and serve it until Ctrl-C; refused when any is missing.\n"
    "      Prints \"seeding NAME on port N\" once peers can connect\n";

constexpr char kPassphraseNote[] =
    "--passphrase-file FILE may stand for --passphrase P wherever it is accepted: it reads the\n"
    "passphrase from the first line of FILE and keeps it out of process listings.\n";

// Spells out --proxy, --proxy-file and PELLAGO_PROXY, which tracker_options.h holds as constants,
// so renaming one there means editing this text too.
constexpr char kSwarmNote[] =
    "download and seed:\n"
    "  RATE           bytes per second, with k for KiB/s or M for MiB/s (1024-based; 0 =\n"
    "                 unlimited)\n"
    "  --port N       listen on port N (1-65535, or 0 for any free port), else on the first\n"
    "                 free port of 6881-6999\n"
    "  --bind IP      listen on that IPv4 address only\n"
    "  --no-trackers  leave the torrent's trackers out\n"
    "  --proxy TYPE://[USER:PASS@]HOST:PORT\n"
    "                 announce (and, unless --proxy-trackers-only, connect to peers) through\n"
    "                 a SOCKS4, SOCKS4a, SOCKS5 or HTTP CONNECT proxy (TYPE socks4, socks4a,\n"
    "                 socks5 or http; HOST an IPv4 address). --proxy-file FILE reads the same\n"
    "                 text from the first line of FILE, else the environment variable\n"
    "                 PELLAGO_PROXY holds it, both keeping a password out of process\n"
    "                 listings; --proxy comes first, then --proxy-file, then PELLAGO_PROXY\n"
    "  --upnp         ask the local network's UPnP gateway to forward the listening port\n"
    "  --verbose      print each tracker's status whenever it changes (a tracker's errors\n"
    "                 are always printed)\n"
    "The kernel's logs are kept when VELKOR_LOG_DIR names a folder for them.\n";

// Closes each command's help and the global help. 130 is the shell's convention for a process
// ended by SIGINT, 128 + 2.
constexpr char kFooter[] =
    "The kernel is loaded from the install folder of libPellagoDownloader: $PELLAGO_HOME, else\n"
    "$XDG_DATA_HOME/Pellago, else ~/.local/share/Pellago.\n"
    "\n"
    "exit status: 0 done, 1 failed (check: data missing or damaged), 2 wrong command line,\n"
    "130 stopped by Ctrl-C\n";

struct CommandText {
    const char* name;
    // Starts with two blanks: GlobalHelp prints it as it is, Compose drops one of them.
    const char* help;
    // The notes that explain the command's options, beside its own text.
    bool passphrase_note;
    bool swarm_note;
};

// GlobalHelp lists the commands in this order, and CommandHelp pairs its composed texts with the
// entries by index.
constexpr CommandText kCommands[] = {
    {"info", kInfoHelp, true, false},   {"make", kMakeHelp, true, false},
    {"check", kCheckHelp, true, false}, {"download", kDownloadHelp, true, true},
    {"seed", kSeedHelp, true, true},
};

// The one blank left of the indent separates "pellago" from the command's name, giving "usage:
// pellago info FILE.torrent". Every piece ends in a newline, so the "\n" put before the next one
// shows as an empty line.
std::string Compose(const CommandText& command) {
    std::string text = "usage: pellago";
    text += command.help + 1;  // the command's line without its indent
    if (command.passphrase_note) text += std::string("\n") + kPassphraseNote;
    if (command.swarm_note) text += std::string("\n") + kSwarmNote;
    return text + "\n" + kFooter;
}

}  // namespace

const char* CommandHelp(const std::string& command) {
    // Composed once per command; the texts live as long as the process.
    static const std::string composed[] = {Compose(kCommands[0]), Compose(kCommands[1]),
                                           Compose(kCommands[2]), Compose(kCommands[3]),
                                           Compose(kCommands[4])};
    // Catches a table entry added without its Compose call, but checks only the count, not the
    // order.
    static_assert(std::size(kCommands) == std::size(composed));
    for (size_t i = 0; i < std::size(kCommands); ++i)
        if (command == kCommands[i].name) return composed[i].c_str();
    // An unknown name ends here, and so does an empty one; names match whole and in exact case.
    return nullptr;
}

std::string CommandSynopsis(const std::string& command) {
    const char* help = CommandHelp(command);
    // Tested first because a std::string must not be built from a null pointer.
    if (!help) return {};
    // The explaining text is indented by six blanks, the synopsis's own lines by more.
    const std::string text = help;
    size_t end = 0;
    while ((end = text.find("\n      ", end)) != std::string::npos) {
        // For make, the line "[--piece-size" has seven blanks, so the character after the sixth is
        // a blank and the search goes on; "make a torrent" has six, so the character is 'm' and
        // the synopsis ends at that newline.
        if (end + 7 < text.size() && text[end + 7] != ' ') break;
        // Steps past this newline; without it find would return the same position forever.
        ++end;
    }
    // One line, as every error is.
    std::string line;
    // When no explaining line is found, end is npos and min takes the whole text.
    for (size_t i = 0; i < std::min(end, text.size()); ++i) {
        if (text[i] != '\n') {
            line += text[i];
            continue;
        }
        while (i + 1 < end && text[i + 1] == ' ') ++i;
        // Stands for the newline and all blanks of the indent after it, which the inner loop has
        // skipped.
        line += ' ';
    }
    return line;
}

std::string GlobalHelp() {
    std::string text =
        "usage: pellago COMMAND [ARGS]   (pellago COMMAND --help: one command)\n\ncommands:\n";
    for (const CommandText& command : kCommands) text += command.help;
    text +=
        "  help, --help\n"
        "      print this text\n"
        "  --version\n"
        "      print \"pellago <version>\"\n\n";
    // The notes explain options of several commands, so they follow once here rather than after
    // each command.
    return text + kPassphraseNote + "\n" + kSwarmNote + "\n" + kFooter;
}

// Compares whole arguments from index first on, so "--helpme" does not count; with first at or
// past argc the answer is false.
bool AsksForHelp(int argc, char** argv, int first) {
    for (int i = first; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
    return false;
}

}  // namespace pellago
