#pragma once
// The pellago sub-commands. Each takes the arguments after its name and returns the process
// exit status (kExitUsage for a wrong command line, kExitFailure when the work fails, see
// command_line.h); errors are printed as one line on standard error.

#include <string>
#include <vector>

namespace pellago {

int InfoCommand(const std::vector<std::string>& args);
int MakeCommand(const std::vector<std::string>& args);
int CheckCommand(const std::vector<std::string>& args);
int DownloadCommand(const std::vector<std::string>& args);
int SeedCommand(const std::vector<std::string>& args);

}  // namespace pellago
