#pragma once
// A small parser for pellago's command line: positional arguments and --options, some of which
// take a value and some of which may repeat. Also the exit statuses that every command shares.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pellago {

// Exit statuses of every pellago command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // the command ran and failed: a file, the data, the kernel
inline constexpr int kExitUsage = 2;    // the command line is wrong: nothing was attempted
inline constexpr int kExitInterrupted = 130;  // stopped by Ctrl-C (128 + SIGINT, as shells do)

// Print "pellago COMMAND: message" as one line on standard error and return kExitUsage or
// kExitFailure, so a command reports and exits in one statement.
int UsageError(const char* command, const std::string& message);
int Failure(const char* command, const std::string& message);

class CommandLine {
public:
    // valued: options that take a value ("-o", "--tier" ...); flags take none.
    CommandLine(const std::vector<std::string>& args, const std::set<std::string>& valued,
                const std::set<std::string>& flags);

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::vector<std::string>& positional() const { return positional_; }
    bool Has(const std::string& name) const { return values_.count(name) > 0; }
    // Last value of an option, if given.
    std::optional<std::string> Value(const std::string& name) const;
    // Every value of a repeatable option, in order.
    std::vector<std::string> Values(const std::string& name) const;
    // The torrent passphrase from --passphrase P or --passphrase-file FILE (its first line). A
    // file keeps the secret out of process listings. False when the file cannot be read.
    bool Passphrase(std::optional<std::string>& out, std::string& error) const;
    // An option's value as a whole number; false when it is given but is not one.
    bool IntValue(const std::string& name, long long& out) const;

private:
    std::vector<std::string> positional_;
    std::map<std::string, std::vector<std::string>> values_;
    std::string error_;
};

}  // namespace pellago
