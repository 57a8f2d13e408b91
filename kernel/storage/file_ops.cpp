/*
 * Small wrappers over POSIX calls for single files: making parent folders, sizing, renaming,
 * reading times and vetting paths. They share no state, and each reports failure through its
 * return value. Callers that need the reason after RenameOver must read errno at once.
 */
#include "kernel/storage/file_ops.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "kernel/platform/error_text.h"
#include "kernel/platform/file_handle.h"
#include "kernel/platform/file_util.h"

namespace vlk {

namespace {

// Seconds since 1970 as the local clock shows them at that moment.
int64_t ToLocalSeconds(time_t utc) {
    struct tm local {};
    if (!localtime_r(&utc, &local)) return static_cast<int64_t>(utc);
    // With a local clock two hours ahead of UTC, tm_gmtoff is 7200 and is added. If the conversion
    // fails, the UTC value is returned unshifted.
    return static_cast<int64_t>(utc) + static_cast<int64_t>(local.tm_gmtoff);
}

}  // namespace

int CreateParentDirectories(const std::string& path) {
    const size_t slash = path.rfind(kPathSeparator);
    if (slash == std::string::npos || slash == 0) return 0;  // relative name or a file in "/"
    return MakeDirectories(path.substr(0, slash));
}

int TruncateFile(const std::string& path, uint64_t length) {
    // off_t is signed, so a larger length would turn negative in the cast below.
    if (length > static_cast<uint64_t>(INT64_MAX)) return EFBIG;
    // Without O_TRUNC, existing bytes below length survive; a file that grows reads as zeros in
    // the new part.
    FileHandle file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!file.IsOpen()) return errno;
    if (::ftruncate(file.Get(), static_cast<off_t>(length)) != 0) return errno;
    return 0;
}

std::optional<uint64_t> FileSize(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file reports its target's size.
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    return static_cast<uint64_t>(st.st_size);
}

bool RenameOver(const std::string& from, const std::string& to) {
    if (!FileExists(from)) return false;
    // rename(2) replaces the target in one step, so there is no moment without either file.
    return ::rename(from.c_str(), to.c_str()) == 0;
}

std::optional<FileTimes> GetFileTimes(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
    FileTimes times;
    times.creation = ToLocalSeconds(st.st_ctim.tv_sec);
    times.last_access = ToLocalSeconds(st.st_atim.tv_sec);
    times.last_write = ToLocalSeconds(st.st_mtim.tv_sec);
    return times;
}

std::string SystemErrorText(int code) {
    return code == 0 ? std::string() : ErrorText(code);
}

int CheckPathLength(const std::string& path) {
    if (path.empty()) return ENOENT;
    // PATH_MAX counts the terminating NUL, hence >=. NAME_MAX does not, so below a component of
    // exactly NAME_MAX bytes still passes.
    if (path.size() >= PATH_MAX) return ENAMETOOLONG;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(kPathSeparator, start);
        if (end == std::string::npos) end = path.size();
        if (end - start > NAME_MAX) return ENAMETOOLONG;
        start = end + 1;
    }
    return 0;
}

}  // namespace vlk
