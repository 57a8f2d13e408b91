#include "wrapper/install_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "kernel/platform/file_handle.h"

namespace pellago {

namespace {

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::string WithoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Writes all of bytes to fd; 0 or the errno of the failed write.
int WriteAll(int fd, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes = bytes.subspan(static_cast<size_t>(written));
    }
    return 0;
}

}  // namespace

std::string InstallFolder() {
    if (const std::string home = Environment("PELLAGO_HOME"); !home.empty())
        return WithoutTrailingSlashes(home);
    if (const std::string data = Environment("XDG_DATA_HOME"); data.starts_with("/"))
        return WithoutTrailingSlashes(data) + "/Pellago";
    if (const std::string home = Environment("HOME"); !home.empty())
        return WithoutTrailingSlashes(home) + "/.local/share/Pellago";
    return {};
}

int WriteNewFile(const std::string& path, std::span<const uint8_t> bytes) {
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) return EEXIST;

    std::string temporary = path + ".XXXXXX";
    vlk::FileHandle file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!file.IsOpen()) return errno;
    int error = WriteAll(file.Get(), bytes);
    if (error == 0 && ::fchmod(file.Get(), 0644) != 0) error = errno;
    if (error == 0 && ::fsync(file.Get()) != 0) error = errno;
    file.Close();
    // link() never replaces: of two processes writing at once, the first one's file stays.
    if (error == 0 && ::link(temporary.c_str(), path.c_str()) != 0) error = errno;
    ::unlink(temporary.c_str());
    return error;
}

}  // namespace pellago
