/*
 * Sorts a command's arguments in one pass into positionals and a map from option name to its
 * values, and turns errors into a printed line plus an exit status. Parsing stops at the first bad
 * option and keeps its message, so callers test ok() before using the rest. Passphrase and
 * IntValue build on Value, so the last repeat of an option wins.
 */
#include "cli/command_line.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace pellago {

namespace {

int Report(const char* command, const std::string& message, int status) {
    std::fprintf(stderr, "pellago %s: %s\n", command, message.c_str());
    return status;
}

}  // namespace

int UsageError(const char* command, const std::string& message) {
    return Report(command, message, kExitUsage);
}

int Failure(const char* command, const std::string& message) {
    return Report(command, message, kExitFailure);
}

CommandLine::CommandLine(const std::vector<std::string>& args, const std::set<std::string>& valued,
                         const std::set<std::string>& flags) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An empty argument and a lone "-" count as positional.
        if (arg.size() < 2 || arg[0] != '-') {
            positional_.push_back(arg);
            continue;
        }
        std::string name = arg;
        std::optional<std::string> inline_value;
        // Only "--" options split, at the first '=': "--proxy=a=b" gives "--proxy" and "a=b",
        // while "-o=x" is looked up whole.
        if (const size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            inline_value = arg.substr(eq + 1);
        }
        if (valued.count(name)) {
            if (inline_value) {
                values_[name].push_back(*inline_value);
            } else if (i + 1 < args.size()) {
                // The next argument is taken even if it starts with '-', and ++i keeps the loop
                // from parsing it again.
                values_[name].push_back(args[++i]);
            } else {
                error_ = "option " + name + " needs a value";
                return;
            }
        } else if (flags.count(name) && !inline_value) {
            // The empty entry only records presence, which is what Has() tests.
            values_[name].push_back("");
        } else {
            error_ = "unknown option " + arg;
            return;
        }
    }
}

std::optional<std::string> CommandLine::Value(const std::string& name) const {
    const auto it = values_.find(name);
    if (it == values_.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
}

std::vector<std::string> CommandLine::Values(const std::string& name) const {
    const auto it = values_.find(name);
    return it == values_.end() ? std::vector<std::string>{} : it->second;
}

bool CommandLine::Passphrase(std::optional<std::string>& out, std::string& error) const {
    // Without a file this value stands; a file's first line replaces it below.
    out = Value("--passphrase");
    const auto path = Value("--passphrase-file");
    if (!path) return true;
    std::ifstream in(*path);
    std::string line;
    if (!in || !std::getline(in, line)) {
        error = "cannot read the passphrase file " + *path;
        return false;
    }
    // getline strips only '\n', so a file with CRLF line ends would leave '\r' in the passphrase.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out = line;
    return true;
}

bool CommandLine::IntValue(const std::string& name, long long& out) const {
    const auto text = Value(name);
    if (!text) return true;
    char* end = nullptr;
    errno = 0;
    // Base 0 follows C prefixes: "0x10" is 16 and "010" is 8.
    const long long value = std::strtoll(text->c_str(), &end, 0);
    // Empty text needs its own test, because *end is '\0' there too. On failure, or when the
    // option is absent, out keeps the caller's default.
    if (text->empty() || *end != '\0' || errno == ERANGE) return false;
    out = value;
    return true;
}

}  // namespace pellago
