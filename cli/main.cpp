// pellago: read, make, check, download and seed torrents with the Velkor kernel.

#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/usage.h"

namespace {

// As daemons do: the soft descriptor limit up to the hard one, so a task with many files, peers
// and trackers is not cut short by a default soft limit far below what the system allows.
void RaiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    // An unlimited hard limit is not a valid soft one: the system's usual ceiling then.
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
    RaiseDescriptorLimit();
    if (argc < 2) {
        std::fputs(pellago::GlobalHelp().c_str(), stderr);
        return pellago::kExitUsage;
    }
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "help" || command == "--help" || command == "-h") {
        // "pellago help COMMAND" is that command's help.
        const char* help = argc > 2 ? pellago::CommandHelp(argv[2]) : nullptr;
        std::fputs(help ? help : pellago::GlobalHelp().c_str(), stdout);
        return pellago::kExitOk;
    }
    if (const char* help = pellago::CommandHelp(command);
        help && pellago::AsksForHelp(argc, argv, 2)) {
        std::fputs(help, stdout);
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
