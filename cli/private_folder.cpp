/*
 * Creates a uniquely named folder and ties its life to one owner. Moving hands over both the path
 * and the duty to reset the log setting; an empty path marks an object that owns nothing.
 */
#include "cli/private_folder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

namespace pellago {

std::optional<PrivateFolder> PrivateFolder::Make(std::string& error) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/pellago-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        error = "cannot create a temporary folder: " + std::string(std::strerror(errno));
        return std::nullopt;
    }
    return PrivateFolder(pattern);
}

PrivateFolder::~PrivateFolder() {
    Remove();
}

PrivateFolder::PrivateFolder(PrivateFolder&& other) noexcept
    : path_(std::exchange(other.path_, std::string())),
      holds_logs_(std::exchange(other.holds_logs_, false)) {}

PrivateFolder& PrivateFolder::operator=(PrivateFolder&& other) noexcept {
    // Without this test, self-assignment would delete the folder it is meant to keep.
    if (this != &other) {
        Remove();
        path_ = std::exchange(other.path_, std::string());
        holds_logs_ = std::exchange(other.holds_logs_, false);
    }
    return *this;
}

void PrivateFolder::HoldKernelLogs() {
    const char* log_dir = std::getenv("VELKOR_LOG_DIR");
    if (log_dir != nullptr && *log_dir != '\0') return;
    ::setenv("VELKOR_LOG_DIR", path_.c_str(), 1);
    holds_logs_ = true;
}

void PrivateFolder::Remove() {
    if (path_.empty()) return;
    if (holds_logs_) ::unsetenv("VELKOR_LOG_DIR");
    holds_logs_ = false;
    // Failures go into the error code instead of being thrown, since the destructor runs this.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    path_.clear();
}

}  // namespace pellago
