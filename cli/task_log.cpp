#include "cli/task_log.h"

#include <cstdlib>
#include <fstream>

namespace pellago {

namespace {

// The message of one log line "<level> TAB <timestamp> TAB <message>'<'"; false for another
// shape.
bool SplitLogLine(const std::string& line, int& level, std::string& message) {
    const size_t first = line.find('\t');
    const size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
    if (second == std::string::npos) return false;
    level = std::atoi(line.substr(0, first).c_str());
    message = line.substr(second + 1);
    if (!message.empty() && message.back() == '<') message.pop_back();
    while (!message.empty() && message.back() == ' ') message.pop_back();
    return true;
}

}  // namespace

std::string TaskLogPath(VLK_HANDLE task) {
    char path[VLK_MAX_LOG_PATH] = {};
    Stat_GetLogPathFileName(task, path);
    path[sizeof(path) - 1] = '\0';
    return path;
}

std::string FailureReason(const std::string& path) {
    if (path.empty()) return {};
    std::ifstream in(path);
    std::string reason;
    bool after_failure = false;
    for (std::string line; std::getline(in, line);) {
        int level = 0;
        std::string message;
        if (!SplitLogLine(line, level, message)) continue;
        // A failure line, and the "Reason:" line that may follow it.
        if (level == 0 || (after_failure && level == 1 && message.rfind("Reason:", 0) == 0)) {
            // The task repeats the storage's error text after the reason; say it once.
            if (reason.find(message) == std::string::npos)
                reason += (reason.empty() ? "" : " ") + message;
            after_failure = true;
        } else {
            after_failure = false;
        }
    }
    return reason;
}

}  // namespace pellago
