#pragma once
// pellago's help texts: one per command (what `pellago COMMAND --help` prints, every option the
// command takes) and the global one that holds them all.

#include <string>

namespace pellago {

// The help of one command; nullptr for a command pellago does not have.
const char* CommandHelp(const std::string& command);

// The synopsis of one command's help (without the text that explains it) as one line, for a
// usage error; empty for a command pellago does not have.
std::string CommandSynopsis(const std::string& command);

// `pellago --help`: every command with every option, and what they share.
std::string GlobalHelp();

// True when args ask for help (--help or -h anywhere among them).
bool AsksForHelp(int argc, char** argv, int first);

}  // namespace pellago
