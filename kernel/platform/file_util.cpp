/*
 * Splits, joins and inspects paths, creates folder chains and loads bounded files into memory. The
 * path functions work on the text alone, while the others ask the system and hand errno values
 * back to the caller or reduce them to a bool or an empty string.
 */
#include "kernel/platform/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kernel/platform/file_handle.h"

namespace vlk {

std::string ExecutableDirectory() {
    char buffer[4096];
    // readlink does not add a terminating zero, so the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    std::string path(buffer, static_cast<size_t>(n));
    const size_t slash = path.rfind(kPathSeparator);
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

int MakeDirectories(const std::string& path) {
    if (path.empty()) return ENOENT;
    // Makes each prefix that ends before a separator, then the full path: "/a/b" tries "/a" and
    // then "/a/b". Starting at 1 skips the leading '/', whose prefix would be empty.
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i != path.size() && path[i] != kPathSeparator) continue;
        const std::string part = path.substr(0, i);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    }
    // EEXIST is also what mkdir gives when a plain file has the name, so the final stat decides
    // whether path really is a folder.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

std::string FileTitle(std::string_view path) {
    // Backslashes count as separators here too, unlike in SplitPath: "a\b.log" gives "b".
    const size_t slash = path.find_last_of("/\\");
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    // A dot in first place is part of the name, so ".profile" stays whole.
    if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
    return std::string(name);
}

std::string JoinPath(std::string_view folder, std::string_view relative) {
    std::string out(folder);
    // An empty folder adds no separator, which keeps a relative path from turning into an absolute
    // one.
    if (!out.empty() && out.back() != kPathSeparator) out += kPathSeparator;
    out += relative;
    return out;
}

PathParts SplitPath(const std::string& path) {
    PathParts parts;
    const size_t slash = path.rfind(kPathSeparator);
    const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    parts.directory = path.substr(0, name_start);
    const std::string name = path.substr(name_start);
    const size_t dot = name.rfind('.');
    // With no dot, or only a leading one, the whole name is the stem and the extension stays
    // empty.
    if (dot == std::string::npos || dot == 0) {
        parts.stem = name;
    } else {
        parts.stem = name.substr(0, dot);
        parts.extension = name.substr(dot);
    }
    return parts;
}

bool FileExists(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link whose target is gone counts as missing.
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

FileReadResult ReadWholeFile(const std::string& path, uint64_t max_bytes) {
    FileReadResult result;
    FileHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) {
        result.error = errno;
        return result;
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) {
        result.error = errno;
        return result;
    }
    if (S_ISDIR(st.st_mode)) {
        result.error = EISDIR;
        return result;
    }
    // Checked before the buffer is sized, so an oversized file costs no memory. A file of exactly
    // max_bytes is still read.
    if (static_cast<uint64_t>(st.st_size) > max_bytes) {
        result.too_large = true;
        return result;
    }
    result.bytes.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    // The size seen by fstat fixes how much is read; bytes appended later are left out.
    while (done < result.bytes.size()) {
        const ssize_t got =
            ::read(fd.Get(), result.bytes.data() + done, result.bytes.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // A zero return here means the file shrank after fstat. That is reported as EIO, and
            // the partial contents are dropped.
            result.error = got < 0 ? errno : EIO;
            result.bytes.clear();
            return result;
        }
        done += static_cast<size_t>(got);
    }
    return result;
}

}  // namespace vlk
