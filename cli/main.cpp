// pellago: read, make, check, download and seed torrents with the Velkor kernel.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/commands.h"

namespace {

constexpr char kUsage[] =
    "usage: pellago COMMAND [ARGS]\n"
    "\n"
    "commands:\n"
    "  info FILE.torrent [--passphrase P] [--code-page N]\n"
    "      print name, size, pieces, info hash, files and trackers\n"
    "  make SOURCE -o OUT.torrent -t URL [-t URL ...] [--tier URL,URL]\n"
    "       [--piece-size N|auto] [--comment TEXT] [--passphrase P] [--force]\n"
    "      make a torrent of a file or a folder; each -t is a tier of its own, --tier adds\n"
    "      one tier of several URLs; Ctrl-C stops without writing anything\n"
    "  check FILE.torrent DIR [--passphrase P]\n"
    "      check the data in DIR (the folder holding the torrent's file or top folder)\n"
    "      piece by piece without changing anything there; exit status 0 only when\n"
    "      everything is present\n"
    "  download FILE.torrent DIR [--peer IP:PORT ...] [--max-down RATE] [--max-up RATE]\n"
    "           [--port N] [--bind IP] [--seed] [--passphrase P]\n"
    "      download into DIR from the peers given (and from peers that connect); exit status\n"
    "      0 once all data is present and verified, or with --seed keep serving it until\n"
    "      Ctrl-C. Ctrl-C saves what was fetched (DIR/.<INFO HASH>.resume): a rerun goes on\n"
    "      from there\n"
    "  seed FILE.torrent DIR [--port N] [--bind IP] [--max-up RATE] [--passphrase P]\n"
    "      check the data in DIR and serve it until Ctrl-C; refused when any is missing.\n"
    "      Prints \"seeding NAME on port N\" once peers can connect\n"
    "  help, --help\n"
    "      print this text\n"
    "  --version\n"
    "      print \"pellago <version>\"\n"
    "\n"
    "--passphrase-file FILE may stand for --passphrase P wherever it is accepted: it reads the\n"
    "passphrase from the first line of FILE and keeps it out of process listings.\n"
    "\n"
    "download and seed: RATE is bytes per second, with k for KiB/s or M for MiB/s (1024-based;\n"
    "0 = unlimited); --port N listens on port N (1025-32767, or 0 for any free port), else on\n"
    "the first free port of 6881-6999; --bind IP listens on that address only. The kernel's\n"
    "logs are kept when VELKOR_LOG_DIR names a folder for them.\n"
    "\n"
    "The kernel is loaded from the install folder of libPellagoDownloader: $PELLAGO_HOME, else\n"
    "$XDG_DATA_HOME/Pellago, else ~/.local/share/Pellago.\n"
    "\n"
    "exit status: 0 done, 1 failed (check: data missing or damaged), 2 wrong command line,\n"
    "130 stopped by Ctrl-C\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return pellago::kExitUsage;
    }
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "help" || command == "--help" || command == "-h") {
        std::fputs(kUsage, stdout);
        return pellago::kExitOk;
    }
    if (command == "--version") {
        std::printf("pellago %s\n", PELLAGO_VERSION);
        return pellago::kExitOk;
    }
    if (command == "info") return pellago::InfoCommand(args);
    if (command == "make") return pellago::MakeCommand(args);
    if (command == "check") return pellago::CheckCommand(args);
    if (command == "download") return pellago::DownloadCommand(args);
    if (command == "seed") return pellago::SeedCommand(args);
    std::fprintf(stderr, "pellago: unknown command '%s' (see pellago --help)\n", command.c_str());
    return pellago::kExitUsage;
}
